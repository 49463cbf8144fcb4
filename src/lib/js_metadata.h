// The readMetadata record as a plain JavaScript object.
#pragma once

#include <node_api.h>

#include "metadata_record.h"
#include "napi/operation_error.h"

namespace melotag {

// { properties, tagTypes, tags }, each part only as the record has it; `tags` is the
// object readTags makes.
napi::Outcome<napi_value> make_metadata_object(napi_env env, MetadataRecord&& record);

}  // namespace melotag
