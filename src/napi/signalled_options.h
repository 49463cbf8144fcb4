// A source function's options, and the AbortSignal among them (undefined when absent),
// which stays on the JavaScript thread: what both builds' source calls read first.
#pragma once

#include <node_api.h>

namespace melotag::napi {

template <class O>
struct SignalledOptions {
    O options;
    napi_value signal = nullptr;
};

}  // namespace melotag::napi
