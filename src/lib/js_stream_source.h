// readMetadataFromStream: a Blob or a stream read through readMetadataFromSource.
#pragma once

#include <node_api.h>

namespace melotag {

// The call entry; `read_from_source` is readMetadataFromSource's, which does the reading.
napi_value read_metadata_from_stream(napi_env env, napi_callback_info info, napi_callback read_from_source);

}  // namespace melotag
