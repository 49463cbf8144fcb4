// The calling convention of the functions that read a caller's byte source: as every
// other call (call_bridge.h), but the operation reads through the source while it runs,
// it runs under the source gate, and an aborted call rejects with its signal's reason.
#pragma once

#include "call_bridge.h"
#include "signalled_options.h"
#include "source_reads.h"

namespace melotag::napi {

// Recovers the options type O from the type of an options reader. The primary template stays
// undefined, so a reader with another signature fails to compile.
template <class T>
struct SignalledOf;
template <class O>
struct SignalledOf<Outcome<SignalledOptions<O>> (*)(napi_env, napi_value)> {
    using type = O;
};

// Settles a source call: its source and listener are dropped first.
struct SourceSettle final : Completion {
    std::shared_ptr<SourceCall> call;
    std::unique_ptr<CompletionMessage> message;
    void settle(napi_env env) override {
        // finish runs for successful calls as well, since it removes the listener and drops the
        // references. A non-null reason means the signal fired, and the Promise is then rejected
        // even if the operation produced a result.
        if (napi_value reason = call->finish(env)) napi_reject_deferred(env, message->deferred, reason);
        else message->settle(env);
    }
};

// Opens the source, reads the options and attaches the signal on the JavaScript thread, then
// creates the channel and submits the task. Failures up to the channel are thrown at the caller;
// those of the operation itself travel in the message and settle the Promise.
template <const char* failed, auto operation, auto make_value_fn, auto options_reader>
napi_value source_call_entry(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
        raise(env, status_error(s, "Failed to initialize napi function call."));
        return nullptr;
    }
    auto opened = SourceCall::open(env, argv[0]);
    if (!opened) {
        raise(env, opened.error());
        return nullptr;
    }
    std::shared_ptr<SourceCall> call = opened.take();
    using O = typename SignalledOf<decltype(options_reader)>::type;
    std::optional<O> options;
    std::optional<OperationError> failure;
    std::optional<Channel> channel;
    if (auto read = options_reader(env, argv[1]); !read) {
        failure = read.take_error();
    } else {
        options.emplace(std::move(read.value().options));
        failure = call->listen(env, read.value().signal);
    }
    // The channel is made last, so a bad option or signal throws without leaving an unsettled
    // Promise behind.
    if (!failure) {
        if (auto made = create_channel(env)) channel.emplace(made.take());
        else failure = made.take_error();
    }
    if (failure) {
        (void)call->finish(env);
        raise(env, *failure);
        return nullptr;
    }
    using R = OperationResult<decltype(operation), SourceReads, O>;
    // Has to precede the capture below, which moves channel->environment away.
    channel->environment->call_started();
    submit_source_task(make_task([environment = std::move(channel->environment), deferred = channel->deferred,
                                  call = std::move(call), options = std::move(*options)]() mutable {
        // The operation gets its SourceReads while the task still holds call; only after it has
        // returned is call moved into the SourceSettle that will finish it.
        auto outcome = run_guarded<R>(failed, [&] { return operation(SourceReads(call), std::move(options)); });
        auto message = std::make_unique<TypedMessage<R, make_value_fn>>();
        message->deferred = deferred;
        if (outcome) message->result.emplace(outcome.take());
        else message->error = outcome.take_error();
        auto settle = std::make_unique<SourceSettle>();
        settle->call = std::move(call);
        settle->message = std::move(message);
        environment->post(std::move(settle));
    }));
    return channel->promise;
}

}  // namespace melotag::napi
