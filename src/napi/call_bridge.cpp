#include "call_bridge.h"

namespace melotag::napi {

namespace {

void on_channel_closed(napi_env, void* data, void*) {
    auto* holder = static_cast<std::shared_ptr<ChannelState>*>(data);
    {
        std::lock_guard lock((*holder)->mutex);
        (*holder)->alive = false;
    }
    delete holder;
}

// The completion handler, on the JavaScript thread, once per call. The context stays
// valid here: the channel's finaliser, which frees it, runs after the last message.
void settle(napi_env env, napi_value, void* context, void* data) {
    std::unique_ptr<CompletionMessage> message(static_cast<CompletionMessage*>(data));
    auto* state = static_cast<ChannelState*>(context);
    if (!env || !message) return;  // the environment is being torn down

    std::optional<OperationError> error = std::move(message->error);
    napi_value value = nullptr;
    if (!error) {
        auto made = message->make_value(env);
        if (made) value = made.value();
        else error = made.take_error();
    }
    if (napi_status s = napi_release_threadsafe_function(state->function, napi_tsfn_release); s != napi_ok)
        error = status_error(s, "Failed to release the thread-safe function of the call");
    if (!error) {
        if (napi_status s = napi_resolve_deferred(env, state->deferred, value); s == napi_ok) return;
        else error = status_error(s, "Resolve deferred value failed");
    }
    napi_reject_deferred(env, state->deferred, make_error_value(env, *error));
}

}  // namespace

Outcome<Channel> create_channel(napi_env env) {
    Channel channel;
    channel.state = std::make_shared<ChannelState>();
    if (napi_status s = napi_create_promise(env, &channel.state->deferred, &channel.promise); s != napi_ok)
        return status_error(s, "Failed to create the promise of the call");
    napi_value name = nullptr;
    // On a failure below, the Promise is dropped unsettled: rejecting it would raise an
    // unhandled rejection on top of the error thrown to the caller.
    if (napi_status s = napi_create_string_utf8(env, "napi_resolve_deferred", 21, &name); s != napi_ok)
        return status_error(s, "Failed to create the async resource name of the call");
    auto* holder = new std::shared_ptr<ChannelState>(channel.state);
    if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, on_channel_closed,
                                                        channel.state.get(), settle, &channel.state->function);
        s != napi_ok) {
        delete holder;
        return status_error(s, "Failed to create the thread-safe function of the call");
    }
    return channel;
}

void post_completion(const std::shared_ptr<ChannelState>& state, CompletionMessage* message) {
    std::lock_guard lock(state->mutex);
    if (!state->alive) {
        delete message;
        return;
    }
    // The queue is unbounded, so blocking mode never waits. When the host is already
    // closing, the message is handed to the finaliser path and freed there.
    if (napi_call_threadsafe_function(state->function, message, napi_tsfn_blocking) != napi_ok) delete message;
}

void report_fault(const char* what) {
    std::fprintf(stderr, "melotag: fault in an async operation: %s\n", what ? what : "unknown fault");
}

}  // namespace melotag::napi
