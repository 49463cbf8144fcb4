// The WebAssembly build's calling convention: the arguments are read and converted as
// the native bridge reads them (argument problems throw at once and create no Promise),
// then the operation runs on the calling thread, which has no other, and the Promise it
// returns is already settled.
#pragma once

#include <node_api.h>

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "napi/operation_error.h"

namespace melotag::napi {

template <class T>
struct OutcomeValue;
template <class T>
struct OutcomeValue<Outcome<T> (*)(napi_env, napi_value)> {
    using type = T;
};
template <auto reader>
using ArgumentOf = typename OutcomeValue<decltype(reader)>::type;

// A settled Promise: resolved with the value made, or rejected with the error.
napi_value settled_promise(napi_env env, Outcome<napi_value>&& value);

// The failure text of the operation running, for the report of memory running out, which
// ends the call in JavaScript (no exceptions here) and with it the instance.
void operation_starts(const char* failed);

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
    Args args;
    std::optional<OperationError> failure;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (failure) return;
                auto converted = readers(env, argv[I]);
                if (converted) std::get<I>(args).emplace(converted.take());
                else failure = converted.take_error();
            }(),
            ...);
    }(std::make_index_sequence<count>{});
    if (failure) {
        args = Args{};  // releases what was converted before the failure
        raise(env, *failure);
        return nullptr;
    }
    operation_starts(failed);
    auto outcome = std::apply([](auto&&... a) { return operation(std::move(*a)...); }, std::move(args));
    args = Args{};
    if (!outcome) return settled_promise(env, outcome.take_error());
    return settled_promise(env, make_value_fn(env, outcome.take()));
}

}  // namespace melotag::napi
