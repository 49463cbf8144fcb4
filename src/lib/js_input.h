// Reading the input records: the helpers the changes' readers share. Each failure names
// its place ("on fields.composers[1]").
#pragma once

#include <node_api.h>

#include <string>

#include "napi/operation_error.h"
#include "napi/values.h"

namespace melotag {

using napi::OperationError;
using napi::Outcome;

// Put the place on once, where it is known best. An error that comes from a reader which was given
// a place already ends in " on ..." and is passed up as it is.
inline OperationError at(OperationError error, const std::string& place) { return std::move(error).with_suffix(" on " + place); }

// Node-API reports null as a type of its own, while typeof in JavaScript says "object"; callers
// test for it beside expect_object.
inline Outcome<bool> is_null(napi_env env, napi_value value) {
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    return type.value() == napi_null;
}

inline Outcome<bool> is_array(napi_env env, napi_value value) {
    bool array = false;
    if (napi_status s = napi_is_array(env, value, &array); s != napi_ok)
        return napi::status_error(s, "Failed to check given napi value is array");
    return array;
}

// The elements of an array, each handed to `element` with its index.
template <class Each>
std::optional<OperationError> each_element(napi_env env, napi_value array, const std::string& place, Each element) {
    auto array_check = is_array(env, array);
    if (!array_check) return array_check.take_error();
    if (!array_check.value()) return at(napi::expected(env, array, napi_array_expected, "an array"), place);
    // The length is read once. Elements added while the callback runs are not visited; the first
    // error ends the walk and is returned unchanged.
    uint32_t length = 0;
    if (napi_status s = napi_get_array_length(env, array, &length); s != napi_ok)
        return napi::status_error(s, "Failed to get Array length");
    for (uint32_t i = 0; i < length; ++i) {
        napi_value item = nullptr;
        if (napi_status s = napi_get_element(env, array, i, &item); s != napi_ok)
            return napi::status_error(s, "Failed to get element with index `" + std::to_string(i) + "`");
        if (auto e = element(item, place + "[" + std::to_string(i) + "]")) return e;
    }
    return std::nullopt;
}

// An absent key leaves `out` untouched, so a default set by the caller survives, as "front cover"
// does in read_picture_entry. `T` may be a string or an optional one.
template <class T>
std::optional<OperationError> optional_text(napi_env env, napi_value object, const char* key, const std::string& place, T& out) {
    auto property = napi::read_property(env, object, key);
    if (!property) return at(property.take_error(), place);
    if (!property.value().present) return std::nullopt;
    auto text = napi::read_text(env, property.value().value);
    if (!text) return at(text.take_error(), place + "." + key);
    out = text.take();
    return std::nullopt;
}

}  // namespace melotag
