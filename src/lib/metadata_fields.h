// The full record from a primary tag (fields by the field table, pictures, the tag's own
// items) and changes in the record's shape applied back onto one.
#pragma once

#include "engine/core/result.h"
#include "engine/core/tag.h"
#include "util/metadata_entries.h"

namespace melotag {

// With `picture_bytes` false the pictures keep their type, MIME type, description and
// size but not their bytes.
MetadataFields read_metadata_fields(const engine::Tag& tag, bool picture_bytes);
// The tag's own items and pictures alone, without the fields.
void read_tag_items(MetadataFields& out, const engine::Tag& tag, bool picture_bytes);
// Adds the fields that `out` lacks from another tag of the file (the merged view: the
// primary tag's fields first, then each other tag's in the order of preference). The
// pictures and native items stay the primary tag's.
void add_fields_from(MetadataFields& out, const engine::Tag& tag);
// Fails when a native key names no item of the tag's format (an ID3v2 key that is no
// frame identifier, an MP4 key that is no atom name).
engine::Status apply_metadata_changes(const ChangesRecord& changes, engine::Tag& tag);

// A picture in the record's form and back; the record's dimensions come from the image
// header when the format stores none, its MIME type from the bytes when none is given.
PictureRecord picture_record(const engine::Picture& picture, bool picture_bytes);
engine::Picture picture_of(const PictureRecord& picture);

// The ID3v2 picture type's name ('front cover'), and back.
std::string_view picture_type_name(uint8_t type);
std::optional<uint8_t> picture_type_from_name(std::string_view name);

}  // namespace melotag
