// The WebAssembly build's environment: one JavaScript environment per instance and no
// threads, so there is no inbox; what the value makers need is the compiled functions.
#pragma once

#include <node_api.h>

#include <string_view>

namespace melotag::napi {

class Environment {
public:
    // The function that `source` (a function expression, a string with static storage)
    // evaluates to, compiled at its first use and kept; null where the host refuses to
    // compile code at run time (edge workers, pages with a strict content policy).
    static napi_value compiled_function(napi_env env, std::string_view source);
};

}  // namespace melotag::napi
