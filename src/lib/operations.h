// The exported operations, on a worker thread, without any JavaScript value: paths, owned
// bytes and records in, records, bytes or nothing out. A failure's text is the message
// the caller sees.
#pragma once

#include <optional>
#include <string>

#include "metadata_record.h"
#include "util/audio_source.h"
#include "util/fetched_source.h"
#include "util/metadata_entries.h"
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

struct ReadOptions {
    bool picture_bytes = true;  // false: pictures without their bytes, for library scans
    bool full = true;           // false: properties, tag types and tags only
};

// Properties, tag types and the primary tag's fields from one parse.
Result<MetadataRecord> read_metadata(const std::string& path, const ReadOptions& options = {});
Result<MetadataRecord> read_metadata_from_bytes(ByteVec bytes, const ReadOptions& options = {});
// The reads through a source that reads only the regions the record needs.
Result<TagRecord> read_tags_through(engine::ByteSource& source);
Result<std::optional<ByteVec>> read_cover_image_through(engine::ByteSource& source);
Result<MetadataRecord> read_metadata_through(engine::ByteSource& source, const ReadOptions& options = {});
// Changes in the record's shape onto the primary tag, made when missing; the rest of
// the file is kept.
Status write_metadata(const std::string& path, const ChangesRecord& changes);
Result<ByteVec> write_metadata_to_bytes(ByteVec bytes, const ChangesRecord& changes);

// Reads through a caller's source of `size` bytes: only the bytes the tags and properties
// need are fetched. A failure of the source is the failure reported.
Result<TagRecord> read_tags_from_source(ByteFetcher& fetcher, uint64_t size, const FetchLimits& limits);
Result<MetadataRecord> read_metadata_from_source(ByteFetcher& fetcher, uint64_t size, const FetchLimits& limits,
                                                 const ReadOptions& options = {});
// Undoes a change in place of the file that never finished (a crash, a kill), as opening
// the file for any call does: true when there was one.
Result<bool> recover_file(const std::string& path);

}  // namespace melotag
