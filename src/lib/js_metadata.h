// The readMetadata record as a plain JavaScript object.
#pragma once

#include <node_api.h>

#include "js_known_keys.h"
#include "metadata_record.h"
#include "napi/input_buffer.h"
#include "napi/operation_error.h"
#include "operations.h"
#include "util/metadata_entries.h"

namespace melotag {

// { properties, tagTypes, tags }, each part only as the record has it; `tags` is the
// object readTags makes.
napi::Outcome<napi_value> make_metadata_object(napi_env env, MetadataRecord&& record);

// readMetadata's options ({ pictures }); undefined gives the defaults.
// `keys` names the table of the keys the options may have (a source function's take more).
napi::Outcome<ReadOptions> read_read_options(napi_env env, napi_value value,
                                             ArgumentObject keys = ArgumentObject::ReadOptions);

// writeMetadata's changes ({ fields, pictures, native, chapters }) and options
// ({ id3v2Version, mp4Chapters }).
using ApiChanges = MetadataChanges<napi::InputBuffer>;
napi::Outcome<ApiChanges> read_changes(napi_env env, napi_value value);
struct WriteOptions {
    uint8_t id3v2_version = 4;
    engine::Mp4ChapterForms mp4_chapters = engine::Mp4ChapterForms::Both;
};
napi::Outcome<WriteOptions> read_write_options(napi_env env, napi_value value);
// The worker's copy: the Buffers' bytes leave the caller's memory at once.
ChangesRecord owned_changes(ApiChanges&& changes, const WriteOptions& options);

// One picture of the record as an object ({ type, mimeType, description, data, size, ... }),
// and one picture of the changes read (`data` required).
napi::Outcome<napi_value> make_picture_object(napi_env env, PictureRecord& picture, bool with_bytes);
napi::Outcome<PictureEntry<napi::InputBuffer>> read_picture_entry(napi_env env, napi_value value, const std::string& place);

// js_chapters.cpp: `chapters` and `chapterFormat` set on the record object; the changes'
// `chapters` read and checked (times, order, pictures, and no native chapter items beside).
std::optional<napi::OperationError> put_chapters(napi_env env, napi_value object, MetadataRecord& record, bool picture_bytes);
std::optional<napi::OperationError> read_chapter_changes(napi_env env, napi_value value, ApiChanges& changes);

}  // namespace melotag
