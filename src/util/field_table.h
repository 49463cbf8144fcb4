// The metadata fields: one row per field, naming its kind and its item in every tag
// format. A field is added by adding a row; a tag format by adding a column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/core/tag.h"

namespace melotag {

enum class FieldKind : uint8_t {
    Text,     // one text
    List,     // several texts, each a value of its own in the format
    Number,   // an unsigned integer, stored in decimal
    Pair,     // a number and a total ({ no, of })
    Boolean,  // stored as '1' or '0'
};

// The formats a column stands for. ID3v2.3 is written from the 2.4 form of the tag (the
// engine converts on rendering and on reading); its column says where the value ends up.
enum class FieldColumn : uint8_t { Id3v24, Id3v23, Ape, Vorbis, Mp4, Asf, Matroska };

// Keys, per column (empty: the format has no place for the field):
// - a frame identifier, field name, item key or atom name ("TCOM", "COMPOSER", "\xA9wrt");
// - ID3v2 "TXXX:description", "UFID:owner", "TIPL:role" (a people list entry), "POPM"
//   (the rating), "COMM" and "USLT" (the one without a description);
// - "NAME#1" and "NAME#2": the number and the total of a 'n/m' text ("MVIN#1");
// - MP4 "----:mean:name", a freeform item;
// - Matroska "level:NAME", a SimpleTag in the Tag of that target level (50 the album, 30
//   the track).
// In the ID3v2.3 column "TYER+TDAT+TIME" names what a date becomes there.
struct FieldRow {
    std::string_view name;  // the JavaScript name; "group.name" nests ("musicbrainz.albumId")
    FieldKind kind;
    std::string_view id3v24, id3v23, ape, vorbis, mp4, asf, matroska;
};

std::span<const FieldRow> field_table();
std::optional<size_t> field_index(std::string_view name);

std::string_view field_key(const FieldRow& row, FieldColumn column);
// The column a primary tag of this type is read and written by; nullopt for tag types
// no field is mapped to.
std::optional<FieldColumn> column_for(engine::TagType type, uint8_t id3v2_version = 4);

std::string_view kind_name(FieldKind kind);

// The tags that hold a few fields under keys of their own and have no column (ID3v1, RIFF
// INFO, AIFF text chunks): each row names a field and the item key it is read from, the
// first row of a field that the tag has winning. They are read to fill the fields the
// file's primary tag lacks; nothing is written through them.
struct SimpleTagKey {
    engine::TagType type;
    std::string_view field, key;
};
std::span<const SimpleTagKey> simple_tag_keys();

}  // namespace melotag
