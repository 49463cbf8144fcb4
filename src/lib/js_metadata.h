// The readMetadata record as a plain JavaScript object.
#pragma once

#include <node_api.h>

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
napi::Outcome<ReadOptions> read_read_options(napi_env env, napi_value value);

// writeMetadata's changes ({ fields, pictures, native }) and options ({ id3v2Version }).
using ApiChanges = MetadataChanges<napi::InputBuffer>;
napi::Outcome<ApiChanges> read_changes(napi_env env, napi_value value);
napi::Outcome<uint8_t> read_write_options(napi_env env, napi_value value);
// The worker's copy: the Buffers' bytes leave the caller's memory at once.
ChangesRecord owned_changes(ApiChanges&& changes, uint8_t id3v2_version);

}  // namespace melotag
