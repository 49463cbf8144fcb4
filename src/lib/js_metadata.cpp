#include "js_metadata.h"

#include "js_records.h"
#include "napi/values.h"

namespace melotag {

using napi::OperationError;
using napi::Outcome;
using napi::put;

namespace {


// Properties in declaration order; an absent one gets no key at all.
Outcome<napi_value> make_properties(napi_env env, const PropertiesRecord& p) {
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if ((e = put(env, o, "container", napi::make_string(env, p.container)))) return std::move(*e);
    if (p.codec && (e = put(env, o, "codec", napi::make_string(env, *p.codec)))) return std::move(*e);
    if (p.lossless && (e = put(env, o, "lossless", napi::make_bool(env, *p.lossless)))) return std::move(*e);
    if (p.duration && (e = put(env, o, "duration", napi::make_double(env, *p.duration)))) return std::move(*e);
    if (p.duration_estimated && (e = put(env, o, "durationEstimated", napi::make_bool(env, true)))) return std::move(*e);
    if (p.bitrate && (e = put(env, o, "bitrate", napi::make_uint32(env, *p.bitrate)))) return std::move(*e);
    if (p.sample_rate && (e = put(env, o, "sampleRate", napi::make_uint32(env, *p.sample_rate)))) return std::move(*e);
    if (p.channels && (e = put(env, o, "channels", napi::make_uint32(env, *p.channels)))) return std::move(*e);
    if (p.bits_per_sample && (e = put(env, o, "bitsPerSample", napi::make_uint32(env, *p.bits_per_sample))))
        return std::move(*e);
    return object;
}

}  // namespace

Outcome<napi_value> make_metadata_object(napi_env env, MetadataRecord&& record) {
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if ((e = put(env, o, "properties", make_properties(env, record.properties)))) return std::move(*e);
    if ((e = put(env, o, "tagTypes", napi::make_text_list(env, record.tag_types)))) return std::move(*e);
    if ((e = put(env, o, "tags", make_tags_object(env, std::move(record.tags))))) return std::move(*e);
    return object;
}

}  // namespace melotag
