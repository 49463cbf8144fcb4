/*
 * Converts JavaScript values to C++ ones and back through Node-API, turning failed statuses into
 * OperationError results. The readers test or convert a value first, and on a mismatch most go to
 * describe_found for the text of what was there, which can run the caller's own code, such as a
 * toJSON method. The makers return a new handle or an error, and put joins a maker's result to
 * set_property so that one check covers both. Nothing is kept between calls, and the handles
 * belong to the scope open in the caller.
 */
#include "values.h"

#include <cstring>

#include <cmath>

namespace melotag::napi {

namespace {

const char* type_name(napi_valuetype type) {
    switch (type) {
        case napi_undefined: return "Undefined";
        case napi_null: return "Null";
        case napi_boolean: return "Boolean";
        case napi_number: return "Number";
        case napi_string: return "String";
        case napi_symbol: return "Symbol";
        case napi_object: return "Object";
        case napi_function: return "Function";
        case napi_external: return "External";
        case napi_bigint: return "BigInt";
    }
    // Reached only by a type outside the cases above, so that the message still has a word for it.
    return "Unknown";
}

// The UTF-8 of a value that is known to be a string (or is coerced to one).
std::string plain_text(napi_env env, napi_value value) {
    size_t length = 0;
    // With no buffer the call only reports the length in bytes, without the terminator. A value
    // that is not a string ends here as an empty text.
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
    std::string text(length, '\0');
    size_t written = 0;
    // The size passed counts the terminating zero, which lands on the string's own terminator at
    // text[length].
    napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
    text.resize(written);
    return text;
}

std::string coerced_text(napi_env env, napi_value value) {
    napi_value text = nullptr;
    // Coercion can run a toString method and can throw, as it does for a symbol. The exception is
    // cleared because most later Node-API calls would fail while it is pending; the caller sees
    // only an empty text.
    if (napi_coerce_to_string(env, value, &text) != napi_ok) {
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (pending) {
            napi_value ignored = nullptr;
            napi_get_and_clear_last_exception(env, &ignored);
        }
        return {};
    }
    return plain_text(env, text);
}

// JSON.stringify(value), or the exception it threw.
Outcome<std::string> json_text(napi_env env, napi_value value) {
    napi_value global = nullptr, json = nullptr, stringify = nullptr, result = nullptr;
    napi_get_global(env, &global);
    napi_get_named_property(env, global, "JSON", &json);
    napi_get_named_property(env, json, "stringify", &stringify);
    // JSON is passed as `this` and the value's address serves as an argument list of one. The call
    // throws on a cycle, on a BigInt inside the object or when a toJSON method throws.
    if (napi_call_function(env, json, stringify, 1, &value, &result) != napi_ok) {
        napi_value thrown = nullptr;
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (pending) napi_get_and_clear_last_exception(env, &thrown);
        bool is_error = false;
        // A thrown Error travels on as the object itself, with no text of its own. Something else,
        // as from `throw "no"`, is turned into text for the failure.
        if (thrown && napi_is_error(env, thrown, &is_error) == napi_ok && is_error)
            return OperationError{status_generic_failure, {}, thrown};
        return operation_failure(thrown ? coerced_text(env, thrown) : std::string());
    }
    napi_valuetype type = napi_undefined;
    napi_typeof(env, result, &type);
    // stringify gives undefined instead of a string when, for example, toJSON returns undefined;
    // the word then stands in for the JSON.
    return type == napi_string ? plain_text(env, result) : std::string("undefined");
}

// "Expected a string, found Number 42", with what was found shown by its type.
Outcome<std::string> describe_found(napi_env env, napi_value value, napi_valuetype type) {
    std::string found = type_name(type);
    // Types without a case show their name alone, so the content of a string never enters the
    // message. The number 42 gives "Number 42", and an object with a set to 1 gives Object
    // {"a":1}.
    switch (type) {
        case napi_boolean:
        case napi_number:
            // Two appends: `" " + text` trips a false -Wrestrict in GCC 12.
            found += ' ';
            found += coerced_text(env, value);
            break;
        case napi_object: {
            auto json = json_text(env, value);
            // When the object can't be turned into JSON, that failure replaces the type mismatch
            // that was being described.
            if (!json) return json.take_error();
            found += " " + json.value();
            break;
        }
        case napi_function: {
            napi_value name = nullptr;
            napi_get_named_property(env, value, "name", &name);
            // Replaces the type name instead of adding to it: a function called read gives
            // "function read(..)", and one with an empty name "function (..)".
            found = "function " + (name ? coerced_text(env, name) : std::string()) + "(..)";
            break;
        }
        default: break;
    }
    return found;
}

}  // namespace

Outcome<std::string> read_text(napi_env env, napi_value value) {
    size_t length = 0;
    napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    // A string is settled here without asking for its type. On failure `status` keeps the code of
    // the string call, which the error at the end reports beside the type found.
    if (status == napi_ok) {
        std::string text(length, '\0');
        size_t written = 0;
        status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
        if (status == napi_ok) {
            text.resize(written);
            return text;
        }
    }
    napi_valuetype type = napi_undefined;
    if (napi_status typeof_status = napi_typeof(env, value, &type); typeof_status != napi_ok)
        return status_error(typeof_status, "Expected a string");
    auto found = describe_found(env, value, type);
    if (!found) return found.take_error();
    return status_error(status, "Expected a string, found " + found.value());
}

Outcome<uint32_t> read_uint32(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (napi_status typeof_status = napi_typeof(env, value, &type); typeof_status != napi_ok)
        return status_error(typeof_status, "");
    const std::string expected = "Expected an unsigned 32-bit integer, found ";
    if (type == napi_number) {
        // napi_get_value_uint32 would wrap these (-5 to 4294967291, NaN to 0): refused with
        // the number shown. Fractions are truncated as that call does.
        double number = 0;
        if (napi_status s = napi_get_value_double(env, value, &number); s != napi_ok)
            return status_error(s, expected + type_name(type));
        const double whole = std::trunc(number);
        // Truncating first lets -0.5 pass as 0 and 4294967295.9 as 4294967295, while -1 and
        // 4294967296 are refused. The negated test also catches NaN, and infinity fails the upper
        // bound.
        if (!(whole >= 0 && whole <= 4294967295.0))
            return status_error(napi_number_expected, expected + type_name(type) + " " + coerced_text(env, value));
    }
    uint32_t number = 0;
    // Values that are not numbers come straight to this call, which rejects them; the message then
    // names the type alone, as in "found String".
    napi_status status = napi_get_value_uint32(env, value, &number);
    if (status == napi_ok) return number;
    return status_error(status, expected + type_name(type));
}

std::optional<OperationError> expect_object(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (napi_status s = napi_typeof(env, value, &type); s != napi_ok) return status_error(s, "");
    switch (type) {
        case napi_boolean:
        case napi_number:
        case napi_string:
        case napi_symbol:
        case napi_bigint: {
            auto found = describe_found(env, value, type);
            if (!found) return found.take_error();
            return status_error(napi_object_expected, "Expected an object, found " + found.value());
        }
        // Functions and externals pass here as well as plain objects.
        default: return std::nullopt;
    }
}

Outcome<std::vector<std::string>> read_text_list(napi_env env, napi_value value) {
    bool is_array = false;
    if (napi_status s = napi_is_array(env, value, &is_array); s != napi_ok)
        return status_error(s, "Failed to check given napi value is array");
    if (!is_array) return status_error(napi_invalid_arg, "Given napi value is not an array");
    uint32_t length = 0;
    if (napi_status s = napi_get_array_length(env, value, &length); s != napi_ok)
        return status_error(s, "Failed to get Array length");
    std::vector<std::string> texts;
    texts.reserve(length);
    // The length is read once, before the loop. A hole in the array reads as undefined and so
    // fails as "Expected a string, found Undefined". The first bad element ends the loop and the
    // texts gathered so far are dropped.
    for (uint32_t i = 0; i < length; ++i) {
        napi_value element = nullptr;
        if (napi_status s = napi_get_element(env, value, i, &element); s != napi_ok)
            return status_error(s, "Failed to get element with index `" + std::to_string(i) + "`");
        auto text = read_text(env, element);
        // The error is passed on as read_text made it, so it doesn't say which index was at fault.
        if (!text) return text.take_error();
        texts.push_back(text.take());
    }
    return texts;
}

Outcome<napi_valuetype> type_of(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (napi_status s = napi_typeof(env, value, &type); s != napi_ok) return status_error(s, "");
    return type;
}

// Call this once a check has failed: it doesn't test the value against `what`. The given status is
// used only if the value can be described; otherwise the error from describing it is returned.
OperationError expected(napi_env env, napi_value value, napi_status status, std::string_view what) {
    auto type = type_of(env, value);
    if (!type) return type.take_error();
    auto found = describe_found(env, value, type.value());
    if (!found) return found.take_error();
    return status_error(status, "Expected " + std::string(what) + ", found " + found.value());
}

Outcome<bool> read_bool(napi_env env, napi_value value) {
    bool flag = false;
    // There is no coercion, so truthy values are refused: 1 fails with "Expected a boolean, found
    // Number 1".
    if (napi_get_value_bool(env, value, &flag) == napi_ok) return flag;
    return expected(env, value, napi_boolean_expected, "a boolean");
}

Outcome<Property> read_property(napi_env env, napi_value object, std::string_view key) {
    napi_value name = nullptr, value = nullptr;
    // The key is made with an explicit length because a string_view need not end in a zero, which
    // napi_get_named_property would require.
    if (napi_status s = napi_create_string_utf8(env, key.data(), key.size(), &name); s != napi_ok)
        return status_error(s, "Failed to create property key with `" + std::string(key) + "`");
    // The lookup can run a getter or a proxy trap, so it may throw or change the object.
    if (napi_status s = napi_get_property(env, object, name, &value); s != napi_ok)
        return status_error(s, "Failed to get property with field `" + std::string(key) + "`");
    napi_valuetype type = napi_undefined;
    if (napi_status s = napi_typeof(env, value, &type); s != napi_ok)
        return status_error(s, "Failed to get property with field `" + std::string(key) + "`");
    // A missing key and one set to undefined both count as absent, while null counts as present.
    return Property{value, type != napi_undefined};
}

// Whether every byte is below 0x80, eight at a time.
static bool is_ascii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t high = 0;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        // memcpy reads the word without requiring `p` to be aligned. The words are only OR-ed
        // together, so a high bit set anywhere in the text survives to the single test at the end.
        std::memcpy(&word, p, 8);
        high |= word;
    }
    // The last zero to seven bytes go into the lowest byte of `high`, which the mask covers too.
    // The é of "café" is the bytes C3 A9, which set bit 80 there, so the result is false. An empty
    // text counts as ASCII.
    for (; n > 0; --n, ++p) high |= static_cast<uint8_t>(*p);
    return (high & 0x8080808080808080ull) == 0;
}

Outcome<napi_value> make_string(napi_env env, std::string_view text) {
    napi_value value = nullptr;
    // ASCII is the same in Latin-1, which V8 copies as it is instead of decoding UTF-8.
    napi_status s = is_ascii(text) ? napi_create_string_latin1(env, text.data(), text.size(), &value)
                                   : napi_create_string_utf8(env, text.data(), text.size(), &value);
    if (s != napi_ok) return status_error(s, "Failed to create napi string");
    return value;
}

Outcome<napi_value> make_uint32(napi_env env, uint32_t number) {
    napi_value value = nullptr;
    if (napi_status s = napi_create_uint32(env, number, &value); s != napi_ok)
        return status_error(s, "Failed to create napi number");
    return value;
}

// A double holds whole numbers exactly up to 2^53, which suits counts beyond the range of
// make_uint32.
Outcome<napi_value> make_double(napi_env env, double number) {
    napi_value value = nullptr;
    if (napi_status s = napi_create_double(env, number, &value); s != napi_ok)
        return status_error(s, "Failed to create napi number");
    return value;
}

Outcome<napi_value> make_bool(napi_env env, bool flag) {
    napi_value value = nullptr;
    if (napi_status s = napi_get_boolean(env, flag, &value); s != napi_ok)
        return status_error(s, "Failed to create napi boolean");
    return value;
}

Outcome<napi_value> make_text_list(napi_env env, const std::vector<std::string>& texts) {
    napi_value array = nullptr;
    if (napi_status s = napi_create_array_with_length(env, texts.size(), &array); s != napi_ok)
        return status_error(s, "Failed to create napi Array");
    // An empty list skips the loop and gives an empty array. If an element fails, the partly
    // filled array is not returned.
    for (uint32_t i = 0; i < texts.size(); ++i) {
        auto element = make_string(env, texts[i]);
        if (!element) return element.take_error();
        if (napi_status s = napi_set_element(env, array, i, element.value()); s != napi_ok)
            return status_error(s, "Failed to set element with index `" + std::to_string(i) + "`");
    }
    return array;
}

Outcome<napi_value> make_object(napi_env env) {
    napi_value object = nullptr;
    if (napi_status s = napi_create_object(env, &object); s != napi_ok)
        return status_error(s, "Failed to create napi Object");
    return object;
}

// An empty optional means success here, the reverse of an Outcome, where an empty-looking result
// is the failure.
std::optional<OperationError> set_property(napi_env env, napi_value object, std::string_view key, napi_value value) {
    napi_value name = nullptr;
    if (napi_status s = napi_create_string_utf8(env, key.data(), key.size(), &name); s != napi_ok)
        return status_error(s, "Failed to create property key with `" + std::string(key) + "`");
    // This is an ordinary assignment, so an existing key is overwritten and a setter on the object
    // would run.
    if (napi_status s = napi_set_property(env, object, name, value); s != napi_ok)
        return status_error(s, "Failed to set property with field `" + std::string(key) + "`");
    return std::nullopt;
}

// A maker's call can be written directly as the argument, as in put(env, object, "size",
// make_double(env, 3)). If the maker failed, its error is returned and the object is left
// untouched.
std::optional<OperationError> put(napi_env env, napi_value object, std::string_view key, Outcome<napi_value>&& value) {
    if (!value) return value.take_error();
    return set_property(env, object, key, value.value());
}

// A property set to this null reads back through read_property as present, unlike one set to
// undefined.
Outcome<napi_value> make_null(napi_env env) {
    napi_value value = nullptr;
    if (napi_status s = napi_get_null(env, &value); s != napi_ok)
        return status_error(s, "Failed to convert an absent value into null");
    return value;
}

Outcome<napi_value> make_undefined(napi_env env) {
    napi_value value = nullptr;
    if (napi_status s = napi_get_undefined(env, &value); s != napi_ok)
        return status_error(s, "Failed to create napi undefined value");
    return value;
}

}  // namespace melotag::napi
