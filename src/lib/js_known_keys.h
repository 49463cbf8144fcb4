// The keys each argument object of the metadata functions may have, as one table: a key
// of no row is refused, naming the key and, where the caller most likely meant another
// place, that place. A new option or change key is a row here.
#pragma once

#include <node_api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "napi/operation_error.h"

namespace melotag {

// The source functions' options: SourceOptions for readTagsFromSource, SourceReadOptions
// (readMetadata's and the source's) for readMetadataFromSource, StreamOptions for
// readMetadataFromStream.
enum class ArgumentObject : uint8_t {
    Changes, Picture, NativeEntry, ReadOptions, WriteOptions, Chapter, SourceOptions, SourceReadOptions, StreamOptions
};

// The keys of one argument object.
std::span<const std::string_view> known_keys(ArgumentObject object);

// Fails with InvalidArg on the first own enumerable key of `value` that the object does
// not know: "Unknown key `title` on changes; fields go under changes.fields". `place`
// names the object as the other messages do ("changes", "pictures[0]", "options").
std::optional<napi::OperationError> refuse_unknown_keys(napi_env env, napi_value value, ArgumentObject object,
                                                        const std::string& place);

// A JavaScript expression that is true when `o` has an own key outside the object's
// table, for readers that check their argument in one call into JavaScript.
std::string unknown_key_test(ArgumentObject object, std::string_view o);

}  // namespace melotag
