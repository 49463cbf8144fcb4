// Reading JavaScript values into owned C++ values and making JavaScript values, with
// the failure texts the bridge and the record conversion share.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operation_error.h"

namespace melotag::napi {

// The path reader: a string as owned UTF-8; anything else fails with its type shown.
Outcome<std::string> read_text(napi_env env, napi_value value);
// A number whose whole part is 0 to 2^32 - 1; anything else fails with NumberExpected.
Outcome<uint32_t> read_uint32(napi_env env, napi_value value);
// A primitive (boolean, number, string, symbol, bigint) where an object belongs fails with
// ObjectExpected; null and undefined pass, and reading their properties raises the host's
// own exception.
std::optional<OperationError> expect_object(napi_env env, napi_value value);
Outcome<std::vector<std::string>> read_text_list(napi_env env, napi_value value);
// A boolean; anything else fails with BooleanExpected and what was found.
Outcome<bool> read_bool(napi_env env, napi_value value);
// The value's type as napi_typeof gives it.
Outcome<napi_valuetype> type_of(napi_env env, napi_value value);
// "Expected {what}, found Number 42" with the status given.
OperationError expected(napi_env env, napi_value value, napi_status status, std::string_view what);

// Reads `key` of `object`: nullopt-like `absent` when it is undefined.
struct Property {
    napi_value value = nullptr;
    bool present = false;
};
Outcome<Property> read_property(napi_env env, napi_value object, std::string_view key);

Outcome<napi_value> make_string(napi_env env, std::string_view text);
Outcome<napi_value> make_uint32(napi_env env, uint32_t number);
Outcome<napi_value> make_double(napi_env env, double number);
Outcome<napi_value> make_bool(napi_env env, bool flag);
Outcome<napi_value> make_text_list(napi_env env, const std::vector<std::string>& texts);
Outcome<napi_value> make_object(napi_env env);
// Sets `key` of `object` to `value`.
std::optional<OperationError> set_property(napi_env env, napi_value object, std::string_view key, napi_value value);
// Sets `key` from a value just made, passing on either failure.
std::optional<OperationError> put(napi_env env, napi_value object, std::string_view key, Outcome<napi_value>&& value);

Outcome<napi_value> make_null(napi_env env);
Outcome<napi_value> make_undefined(napi_env env);

}  // namespace melotag::napi
