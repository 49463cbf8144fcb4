#include "call_bridge.h"

#include <new>

// Never returns: the JavaScript face throws, ending the call, and drops the instance.
extern "C" __attribute__((import_module("melotag"), import_name("out_of_memory"))) [[noreturn]] void
melotag_out_of_memory(const char* failed);

namespace melotag::napi {

namespace {

const char* running_failure = "";

void on_out_of_memory() { melotag_out_of_memory(running_failure); }

}  // namespace

void operation_starts(const char* failed) {
    running_failure = failed;
    std::set_new_handler(on_out_of_memory);
}

napi_value settled_promise(napi_env env, Outcome<napi_value>&& value) {
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (napi_status s = napi_create_promise(env, &deferred, &promise); s != napi_ok) {
        raise(env, status_error(s, "Failed to create napi Promise"));
        return nullptr;
    }
    if (value) {
        napi_resolve_deferred(env, deferred, value.value());
        return promise;
    }
    // A JavaScript exception raised while the value was made rejects the call with itself.
    napi_value reason = nullptr;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &reason);
    if (!reason) reason = make_error_value(env, value.error());
    napi_reject_deferred(env, deferred, reason);
    return promise;
}

}  // namespace melotag::napi
