// The one error type of the binding layer, and the Outcome that carries a value or it.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace melotag::napi {

inline constexpr int32_t status_generic_failure = 9;
inline constexpr int32_t status_unknown = 1024;

struct OperationError {
    int32_t status = status_generic_failure;
    std::string message;
    // A JavaScript exception caught while the error was made; thrown as it is. Only
    // set on the JavaScript thread, inside the callback that throws it.
    napi_value exception = nullptr;

    OperationError with_suffix(const std::string& suffix) && {
        message += suffix;
        return std::move(*this);
    }
};

// A Node-API status outside the known range is recorded as "Unknown".
OperationError status_error(napi_status status, std::string message);
inline OperationError operation_failure(std::string message) { return {status_generic_failure, std::move(message)}; }

// "InvalidArg", "StringExpected", ... "Unknown".
const char* status_name(int32_t status);

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(OperationError error) : state_(std::move(error)) {}
    explicit operator bool() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    T take() { return std::get<0>(std::move(state_)); }
    OperationError& error() { return std::get<1>(state_); }
    OperationError take_error() { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, OperationError> state_;
};

// The JavaScript Error for an error: a plain Error with `message` and an own `code`.
napi_value make_error_value(napi_env env, const OperationError& error);

// Throws into JavaScript; an exception already pending wins over the new error.
void raise(napi_env env, const OperationError& error);

}  // namespace melotag::napi
