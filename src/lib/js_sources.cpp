/*
 * Reads the options of the functions that work on a caller's source, and passes the engine's byte
 * requests on to that source. Both option readers share read_limits for the signal and the byte
 * limits; the metadata variant first has read_read_options check the keys and read its own part,
 * then joins the two results. JsFetcher holds only a reference to the reads, which must outlive
 * it.
 */
#include "js_sources.h"

#include <cmath>

#include "js_known_keys.h"
#include "js_metadata.h"
#include "napi/values.h"

namespace melotag {

namespace {

using napi::OperationError;
using napi::Outcome;

OperationError at(OperationError error, const std::string& place) { return std::move(error).with_suffix(" on " + place); }

// Reads options.{name} as a whole number of bytes, at least `least`.
std::optional<OperationError> read_byte_count(napi_env env, napi_value options, const char* name, uint64_t least,
                                              std::optional<uint64_t>& out) {
    auto option = napi::read_property(env, options, name);
    if (!option) return option.take_error();
    if (!option.value().present) return std::nullopt;
    double number = 0;
    // The comparisons are negated so that NaN, which fails every comparison, is refused as well.
    // The upper bound is 2^53 - 1, the largest integer JavaScript counts to exactly; it also stops
    // Infinity, and floor stops 1.5.
    if (napi_get_value_double(env, option.value().value, &number) != napi_ok || !(number >= double(least)) ||
        !(number <= 9007199254740991.0) || std::floor(number) != number)
        return at(napi::expected(env, option.value().value, napi_invalid_arg,
                                 least ? "a whole number of bytes, at least 1" : "a whole number of bytes"),
                  std::string("options.") + name);
    out = static_cast<uint64_t>(number);
    return std::nullopt;
}

// `keys`: the table the options' keys are checked against, none when another reader checks them.
Outcome<napi::SignalledOptions<FetchLimits>> read_limits(napi_env env, napi_value value, std::optional<ArgumentObject> keys) {
    napi::SignalledOptions<FetchLimits> result;
    // Set first so that every successful return carries a valid handle, also when no options are
    // given.
    napi_get_undefined(env, &result.signal);
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    if (type.value() == napi_undefined) return result;
    // null has a type of its own in Node-API, so it is refused here and does not count as leaving
    // the options out.
    if (type.value() != napi_object) return at(napi::expected(env, value, napi_object_expected, "an object"), "options");
    if (keys)
        if (auto e = refuse_unknown_keys(env, value, *keys, "options")) return std::move(*e);
    auto signal = napi::read_property(env, value, "signal");
    if (!signal) return signal.take_error();
    if (signal.value().present) result.signal = signal.value().value;
    // Goes through a local optional so that an absent minRead keeps the default; `max_bytes` is
    // itself optional, and there absence means none was given. A minRead of 0 is refused, a
    // maxBytes of 0 accepted.
    std::optional<uint64_t> min_read;
    if (auto e = read_byte_count(env, value, "minRead", 1, min_read)) return std::move(*e);
    if (min_read) result.options.min_read = *min_read;
    if (auto e = read_byte_count(env, value, "maxBytes", 0, result.options.max_bytes)) return std::move(*e);
    return result;
}

}  // namespace

Outcome<napi::SignalledOptions<FetchLimits>> read_source_options(napi_env env, napi_value value) {
    return read_limits(env, value, ArgumentObject::SourceOptions);
}

Outcome<napi::SignalledOptions<SourceMetadataOptions>> read_source_metadata_options(napi_env env, napi_value value) {
    auto read = read_read_options(env, value, ArgumentObject::SourceReadOptions);
    if (!read) return read.take_error();
    // No key table here: the call above has checked the keys against the full set, limits
    // included.
    auto limits = read_limits(env, value, std::nullopt);
    if (!limits) return limits.take_error();
    napi::SignalledOptions<SourceMetadataOptions> result;
    result.signal = limits.value().signal;
    result.options.limits = limits.value().options;
    result.options.read = read.value();
    return result;
}

Result<ByteVec> JsFetcher::fetch(uint64_t offset, uint64_t length) {
    auto bytes = reads_.read(offset, length);
    // Only the message of a failed read is kept; the engine sees every such failure as an I/O
    // error.
    if (!bytes) return Error{engine::ErrorKind::Io, bytes.error().message};
    return bytes.take();
}

}  // namespace melotag
