// The shape of a caller's byte source ({ size, read(offset, length) }), checked with the
// same errors by every build that reads one.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>

#include "operation_error.h"

namespace melotag::napi {

struct SourceShape {
    uint64_t size = 0;
    napi_value read = nullptr;  // a function
};

// A whole number of bytes JavaScript can hold exactly; nullopt for anything else.
std::optional<uint64_t> byte_count(napi_env env, napi_value value);

// Fails with the place named ("... on source.size") when `source` is not an object with a
// whole `size` and a `read` function.
Outcome<SourceShape> read_source_shape(napi_env env, napi_value source);

}  // namespace melotag::napi
