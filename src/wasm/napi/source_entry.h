// The WebAssembly build's source functions. An operation runs to its end on the calling
// thread and cannot wait there for a source's read, which settles later on that thread.
// So a call checks its arguments as natively and hands over to the JavaScript face, which
// runs the operation again and again (wasm/instance.mjs, drive): each run gets the answers
// of the reads made so far, in order, and stops at the first read not yet made; the face
// makes that read of the source, and runs again, until a run makes no new read. The reads
// asked of the source are so the native ones, one at a time, in the same order.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <vector>

#include "napi/call_bridge.h"
#include "napi/operation_error.h"
#include "napi/signalled_options.h"
#include "napi/source_shape.h"

namespace melotag::napi {

// The reads of one run, answered by the face in the order they are made.
class SourceReads {
public:
    SourceReads(napi_env env, uint64_t size) : env_(env), size_(size) {}
    uint64_t size() const { return size_; }
    // The bytes the source gave, or "Failed to read source: {cause}"; a read the face has
    // not made yet fails the run, and the face makes it before the next.
    Outcome<std::vector<uint8_t>> read(uint64_t offset, uint64_t length);

private:
    napi_env env_;
    uint64_t size_;
    uint32_t next_ = 0;
};

// Whether this call is a run of the face's (it takes the run the face set up, so that a
// call made while this one reads its arguments is a call of its own).
bool source_run_begins();
// `signal` is undefined or an AbortSignal (an object with `aborted` and `addEventListener`).
std::optional<OperationError> check_signal(napi_env env, napi_value signal);
// The Promise of the face's runs of `entry` with these arguments.
napi_value drive_source(napi_env env, napi_callback entry, napi_value source, napi_value options, napi_value signal);

template <const char* failed, auto operation, auto make_value_fn, auto options_reader>
napi_value source_call_entry(napi_env env, napi_callback_info info) {
    const bool run = source_run_begins();
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
        raise(env, status_error(s, "Failed to initialize napi function call."));
        return nullptr;
    }
    auto shape = read_source_shape(env, argv[0]);
    if (!shape) {
        raise(env, shape.error());
        return nullptr;
    }
    auto options = options_reader(env, argv[1]);
    if (!options) {
        raise(env, options.error());
        return nullptr;
    }
    if (auto failure = check_signal(env, options.value().signal)) {
        raise(env, *failure);
        return nullptr;
    }
    if (!run) return drive_source(env, &source_call_entry<failed, operation, make_value_fn, options_reader>, argv[0], argv[1],
                                  options.value().signal);
    operation_starts(failed);
    auto outcome = operation(SourceReads(env, shape.value().size), std::move(options.value().options));
    if (!outcome) return settled_promise(env, outcome.take_error());
    return settled_promise(env, make_value_fn(env, outcome.take()));
}

}  // namespace melotag::napi
