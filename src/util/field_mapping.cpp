/*
 * Answers which tag types a container can hold and which of them is primary, from one constant
 * table with a row for each container. Both lookups go through placement(), which uses the enum's
 * value as the row number, so the table and the enum must stay in step. insert_tag and
 * save_parsed_file ask type_is_held before they add or write a tag. Keys for roles do not come
 * from this table but straight from the engine.
 */
#include "field_mapping.h"

#include <array>
#include <initializer_list>

#include "engine/core/role_keys.h"

namespace melotag {

using engine::ContainerType;
using engine::TagType;

namespace {

struct Placement {
    ContainerType container;
    TagType primary;
    // An initializer_list only points at its elements. The arrays behind these lists live as long
    // as the static table, so held_types() can return a copy.
    std::initializer_list<TagType> held;
};

// In the order of ContainerType.
const std::array<Placement, 18> placements = {{
    {ContainerType::Aac, TagType::Id3v2, {TagType::Id3v2, TagType::Id3v1}},
    {ContainerType::Aiff, TagType::Id3v2, {TagType::Id3v2, TagType::AiffText}},
    {ContainerType::Ape, TagType::Ape, {TagType::Ape, TagType::Id3v2, TagType::Id3v1}},
    {ContainerType::Flac, TagType::VorbisComment, {TagType::VorbisComment, TagType::Id3v2}},
    {ContainerType::Mpeg, TagType::Id3v2, {TagType::Id3v2, TagType::Ape, TagType::Id3v1}},
    {ContainerType::Mp4, TagType::Mp4Ilst, {TagType::Mp4Ilst}},
    {ContainerType::Musepack, TagType::Ape, {TagType::Ape, TagType::Id3v2, TagType::Id3v1}},
    {ContainerType::Opus, TagType::VorbisComment, {TagType::VorbisComment}},
    {ContainerType::Vorbis, TagType::VorbisComment, {TagType::VorbisComment}},
    {ContainerType::Speex, TagType::VorbisComment, {TagType::VorbisComment}},
    {ContainerType::Wav, TagType::Id3v2, {TagType::Id3v2, TagType::RiffInfo}},
    {ContainerType::WavPack, TagType::Ape, {TagType::Ape, TagType::Id3v1}},
    {ContainerType::OggFlac, TagType::VorbisComment, {TagType::VorbisComment}},
    {ContainerType::Dsf, TagType::Id3v2, {TagType::Id3v2}},
    {ContainerType::Dsdiff, TagType::Id3v2, {TagType::Id3v2}},
    {ContainerType::Asf, TagType::Asf, {TagType::Asf}},
    {ContainerType::Matroska, TagType::Matroska, {TagType::Matroska}},
    {ContainerType::WebM, TagType::Matroska, {TagType::Matroska}},
}};

// Neither the range nor the row's own `container` is checked: a misplaced row would answer for
// another container.
const Placement& placement(ContainerType container) { return placements[static_cast<size_t>(container)]; }

}  // namespace

TagType primary_type_for(ContainerType container) { return placement(container).primary; }

std::initializer_list<TagType> held_types(ContainerType container) { return placement(container).held; }

// Scans at most three entries: for Wav, RiffInfo matches second, while Ape matches nothing and
// gives false.
bool type_is_held(ContainerType container, TagType tag) {
    for (TagType held : held_types(container))
        if (held == tag) return true;
    return false;
}

std::string_view key_for_role(engine::ItemKey role, TagType tag) { return engine::native_key_for(role, tag); }

}  // namespace melotag
