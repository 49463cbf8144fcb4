// The calling convention of every exported function: read and convert the arguments on
// the JavaScript thread, run the operation on a worker, settle the Promise back on the
// JavaScript thread. Argument problems throw at once and create no Promise.
#pragma once

#include <node_api.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "environment.h"
#include "operation_error.h"
#include "worker_access.h"

namespace melotag::napi {

// One per call: the outcome a worker hands back through its environment's inbox.
struct CompletionMessage : Completion {
    // The settled value, made on the JavaScript thread.
    virtual Outcome<napi_value> make_value(napi_env env) = 0;
    void settle(napi_env env) final;
    napi_deferred deferred = nullptr;
    std::optional<OperationError> error;
};

template <class R, auto make_value_fn>
struct TypedMessage final : CompletionMessage {
    std::optional<R> result;
    Outcome<napi_value> make_value(napi_env env) override { return make_value_fn(env, std::move(*result)); }
};

// The Promise of a call and where its outcome goes.
struct Channel {
    std::shared_ptr<Environment> environment;
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
};

Outcome<Channel> create_channel(napi_env env);
// The default fault report, on standard error.
void report_fault(const char* what);
// "{failed}out of memory", made without asking for more than a small string.
OperationError out_of_memory(const char* failed) noexcept;

template <class T>
struct OutcomeValue;
template <class T>
struct OutcomeValue<Outcome<T> (*)(napi_env, napi_value)> {
    using type = T;
};
template <auto reader>
using ArgumentOf = typename OutcomeValue<decltype(reader)>::type;

template <class F, class... A>
using OperationResult = decltype(std::declval<std::invoke_result_t<F, A...>>().take());

// Runs the operation; a C++ exception escaping it is a fault of this call only: its fixed
// text when it threw one, else "Panic in async function". Running out of memory is a
// limit of the process, not a fault: the operation's own failure text (`failed`), with
// "out of memory" as its cause, and no report.
template <class R, class F>
Outcome<R> run_guarded(const char* failed, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return out_of_memory(failed);
    } catch (const char* text) {
        report_fault(text);
        return operation_failure(text);
    } catch (const std::exception& e) {
        report_fault(e.what());
    } catch (...) {
        report_fault("unknown fault");
    }
    return operation_failure("Panic in async function");
}

// `failed` is the text a failure of the operation starts with, as "Failed to read audio file: ".
template <const char* failed, auto operation, auto make_value_fn, auto... readers>
napi_value call_entry(napi_env env, napi_callback_info info) {
    constexpr size_t count = sizeof...(readers);
    size_t argc = count;
    napi_value argv[count];
    if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
        raise(env, status_error(s, "Failed to initialize napi function call."));
        return nullptr;
    }
    using Args = std::tuple<std::optional<ArgumentOf<readers>>...>;
    auto args = std::make_unique<Args>();
    std::optional<OperationError> failure;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (failure) return;
                auto converted = readers(env, argv[I]);
                if (converted) std::get<I>(*args).emplace(converted.take());
                else failure = converted.take_error();
            }(),
            ...);
    }(std::make_index_sequence<count>{});
    if (failure) {
        args.reset();  // releases what was converted before the failure
        raise(env, *failure);
        return nullptr;
    }
    auto channel = create_channel(env);
    if (!channel) {
        args.reset();
        raise(env, channel.error());
        return nullptr;
    }
    using R = OperationResult<decltype(operation), ArgumentOf<readers>...>;
    Channel& c = channel.value();
    c.environment->call_started();
    submit_to_pool(make_task([environment = std::move(c.environment), deferred = c.deferred, args = std::move(args)]() mutable {
        auto outcome = run_guarded<R>(failed, [&] {
            return std::apply([](auto&&... a) { return operation(std::move(*a)...); }, std::move(*args));
        });
        args.reset();
        auto message = std::make_unique<TypedMessage<R, make_value_fn>>();
        message->deferred = deferred;
        if (outcome) message->result.emplace(outcome.take());
        else message->error = outcome.take_error();
        environment->post(std::move(message));
    }));
    return c.promise;
}

}  // namespace melotag::napi
