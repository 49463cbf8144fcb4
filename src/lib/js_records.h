// ApiAudioTags between JavaScript objects and records. Input images borrow the
// caller's Buffer; output images hand their bytes over without a copy.
#pragma once

#include <node_api.h>

#include <string_view>

#include "napi/input_buffer.h"
#include "napi/operation_error.h"
#include "util/tag_record.h"

namespace melotag {

using ApiAudioTags = AudioTags<napi::InputBuffer>;

napi::Outcome<ApiAudioTags> read_api_audio_tags(napi_env env, napi_value value);
napi::Outcome<napi_value> make_tags_object(napi_env env, TagRecord&& record);

// The tags object's parts, for a function that makes it among other things: the
// arguments go in argv (room for tags_most_arguments), the fixed ones first and then the
// names of the lists, which the statements read from an array `names`; the statements end
// by returning the object.
constexpr size_t tags_fixed_arguments = 15;
constexpr size_t tags_most_arguments = tags_fixed_arguments + 48;
napi::Outcome<size_t> tags_arguments(napi_env env, TagRecord&& record, napi_value undefined, napi_value* argv);
std::string_view tags_object_parameters();
std::string_view tags_object_statements();

// The worker's copy of the record: the image bytes leave the caller's Buffer at once.
TagRecord owned_record(ApiAudioTags&& tags);

}  // namespace melotag
