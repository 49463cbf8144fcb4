// The exported operations, on a worker thread, without any JavaScript value: paths, owned
// bytes and records in, records, bytes or nothing out. A failure's text is the message
// the caller sees.
#pragma once

#include <optional>
#include <string>

#include "metadata_record.h"
#include "util/audio_source.h"
#include "util/tag_record.h"

namespace melotag {

Result<TagRecord> read_tags(const std::string& path);
Result<TagRecord> read_tags_from_bytes(ByteVec bytes);
Status write_tags(const std::string& path, const TagRecord& record);
Result<ByteVec> write_tags_to_bytes(ByteVec bytes, const TagRecord& record);
Status clear_tags(const std::string& path);
Result<ByteVec> clear_tags_to_bytes(ByteVec bytes);
Result<std::optional<ByteVec>> read_cover_image_from_bytes(ByteVec bytes);
Result<std::optional<ByteVec>> read_cover_image_from_file(const std::string& path);
Result<ByteVec> write_cover_image_to_bytes(ByteVec audio, ByteVec image);
Status write_cover_image_to_file(const std::string& path, ByteVec image);

// Properties, tag types and the primary tag's fields from one parse.
Result<MetadataRecord> read_metadata(const std::string& path);
Result<MetadataRecord> read_metadata_from_bytes(ByteVec bytes);

}  // namespace melotag
