// The MP4 item list ("ilst"): its item atoms read into a generic tag and rendered back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/tag.h"
#include "atoms.h"

namespace melotag::engine::mp4 {

// Reads the items and covers of the "ilst" atom `ilst` in `space`. Items the engine
// does not model become Other items holding their whole atom, so they come back exactly.
Result<Tag> parse_item_list(ByteSource& space, const Atom& ilst);

// Renders the whole "ilst" atom for `tag`, or nothing when the tag renders no item.
// A picture whose MIME type has no MP4 data type fails the render.
Result<ByteVec> render_item_list(const Tag& tag);

// What an item kept as its whole atom holds: the values of its data atoms, as texts when
// every one is UTF-8 or an integer (in decimal), and each data atom's bytes. Nullopt
// when the bytes are no item atom with data.
struct ItemContent {
    std::vector<std::string> texts;  // empty unless every value reads as text
    std::vector<ByteVec> data;
};
std::optional<ItemContent> item_content(const Item& item);

// A whole item atom under `key` (an atom name or "----:mean:name") holding `data` as one
// data atom of type 0 (bytes); nullopt when the key names no atom.
std::optional<ByteVec> binary_item_atom(std::string_view key, ByteView data);

}  // namespace melotag::engine::mp4
