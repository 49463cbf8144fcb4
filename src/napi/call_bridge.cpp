#include "call_bridge.h"

namespace melotag::napi {

// The completion handler, on the JavaScript thread, once per call.
void CompletionMessage::settle(napi_env env) {
    std::optional<OperationError> failure = std::move(error);
    napi_value value = nullptr;
    if (!failure) {
        auto made = make_value(env);
        if (made) value = made.value();
        else failure = made.take_error();
    }
    if (!failure) {
        if (napi_status s = napi_resolve_deferred(env, deferred, value); s == napi_ok) return;
        else failure = status_error(s, "Resolve deferred value failed");
    }
    napi_reject_deferred(env, deferred, make_error_value(env, *failure));
}

Outcome<Channel> create_channel(napi_env env) {
    Environment* environment = Environment::current();
    // Every environment that loaded the module has one; without it no outcome could
    // come back.
    if (!environment || environment->env() != env || !environment->has_inbox())
        return status_error(napi_generic_failure, "Failed to create the thread-safe function of the call");
    Channel channel;
    channel.environment = environment->shared_from_this();
    if (napi_status s = napi_create_promise(env, &channel.deferred, &channel.promise); s != napi_ok)
        return status_error(s, "Failed to create the promise of the call");
    return channel;
}

OperationError out_of_memory(const char* failed) noexcept {
    try {
        return operation_failure(std::string(failed) + "out of memory");
    } catch (...) {
        return operation_failure({});  // not even the text could be made
    }
}

void report_fault(const char* what) {
    std::fprintf(stderr, "melotag: fault in an async operation: %s\n", what ? what : "unknown fault");
}

}  // namespace melotag::napi
