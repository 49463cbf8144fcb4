// ApiAudioTags between JavaScript objects and records. Input images borrow the
// caller's Buffer; output images hand their bytes over without a copy.
#pragma once

#include <node_api.h>

#include "napi/input_buffer.h"
#include "napi/operation_error.h"
#include "util/tag_record.h"

namespace melotag {

using ApiAudioTags = AudioTags<napi::InputBuffer>;

napi::Outcome<ApiAudioTags> read_api_audio_tags(napi_env env, napi_value value);
napi::Outcome<napi_value> make_tags_object(napi_env env, TagRecord&& record);

// The worker's copy of the record: the image bytes leave the caller's Buffer at once.
TagRecord owned_record(ApiAudioTags&& tags);

}  // namespace melotag
