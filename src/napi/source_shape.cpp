/*
 * Checks a caller's source object field by field and hands back its size and its read function.
 * Each step returns at the first failure, so a bad size is reported before read is looked up.
 */
#include "source_shape.h"

#include <cmath>

#include "values.h"

namespace melotag::napi {

namespace {

OperationError at(OperationError error, const char* place) { return std::move(error).with_suffix(std::string(" on ") + place); }

}  // namespace

std::optional<uint64_t> byte_count(napi_env env, napi_value value) {
    double number = 0;
    if (napi_get_value_double(env, value, &number) != napi_ok) return std::nullopt;
    // The range test is negated so that NaN, which fails both comparisons, is refused too. The
    // bound is 2^53 - 1: 4096 passes, 1.5 fails the floor test.
    if (!(number >= 0 && number <= 9007199254740991.0) || std::floor(number) != number) return std::nullopt;
    return static_cast<uint64_t>(number);
}

Outcome<SourceShape> read_source_shape(napi_env env, napi_value source) {
    auto source_type = type_of(env, source);
    if (!source_type) return source_type.take_error();
    // Null has a type of its own and is refused here, while an array counts as an object and goes
    // on to the size check.
    if (source_type.value() != napi_object)
        return at(expected(env, source, napi_object_expected, "an object with size and read"), "source");
    SourceShape shape;
    auto size = read_property(env, source, "size");
    if (!size) return size.take_error();
    auto bytes = byte_count(env, size.value().value);
    if (!bytes) return at(expected(env, size.value().value, napi_invalid_arg, "a whole number of bytes"), "source.size");
    shape.size = *bytes;
    auto read = read_property(env, source, "read");
    if (!read) return read.take_error();
    auto read_type = type_of(env, read.value().value);
    if (!read_type) return read_type.take_error();
    if (read_type.value() != napi_function)
        return at(expected(env, read.value().value, napi_function_expected, "a function"), "source.read");
    // The handle is valid only while the current handle scope is open; keeping the function longer
    // takes a reference.
    shape.read = read.value().value;
    return shape;
}

}  // namespace melotag::napi
