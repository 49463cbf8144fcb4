// Which tag is primary for each container type, which tag types each can hold, and
// whether a tag format has a place for a role.
#pragma once

#include <initializer_list>
#include <string_view>

#include "engine/core/container.h"
#include "engine/core/tag.h"

namespace melotag {

engine::TagType primary_type_for(engine::ContainerType container);
bool type_is_held(engine::ContainerType container, engine::TagType tag);
// The tag types the container holds, the primary first, then the others by preference.
std::initializer_list<engine::TagType> held_types(engine::ContainerType container);
// The role's key in that tag format; empty when the format has no place for it.
std::string_view key_for_role(engine::ItemKey role, engine::TagType tag);

}  // namespace melotag
