// The WebAssembly build's source functions: an operation runs to its end on the calling
// thread, so it cannot wait for a source's reads, which settle later on that same thread.
// The arguments are checked as natively; the Promise rejects, naming what reads them.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <vector>

#include "napi/call_bridge.h"
#include "napi/operation_error.h"

namespace melotag::napi {

template <class O>
struct SignalledOptions {
    O options;
    napi_value signal = nullptr;
};

// Never made here: the operations that read through it are not run.
class SourceReads {
public:
    uint64_t size() const { return 0; }
    Outcome<std::vector<uint8_t>> read(uint64_t, uint64_t) { return operation_failure("Failed to read source: no source here"); }
};

template <const char* failed, auto operation, auto make_value_fn, auto options_reader>
napi_value source_call_entry(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
        raise(env, status_error(s, "Failed to initialize napi function call."));
        return nullptr;
    }
    if (auto options = options_reader(env, argv[1]); !options) {
        raise(env, options.error());
        return nullptr;
    }
    return settled_promise(env, operation_failure("Failed to read source: sources are read by the native add-on only, "
                                                  "not by the WebAssembly build"));
}

}  // namespace melotag::napi
