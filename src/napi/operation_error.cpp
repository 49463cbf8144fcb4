/*
 * Turns Node-API statuses and messages into JavaScript errors and throws them. A status is first
 * normalised, then named for the error's code when the Error object is built. Throwing gives way
 * to an exception that is already pending.
 */
#include "operation_error.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace melotag::napi {

namespace {

// Indexed by the numeric status, so the order must follow napi_status: 0 is "Ok", 9
// "GenericFailure" and 22 the last entry.
constexpr std::array<const char*, 23> status_names = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "melotag: %s\n", what);
    std::abort();
}

}  // namespace

OperationError status_error(napi_status status, std::string message) {
    const int32_t code = static_cast<int32_t>(status);
    // Zero counts as out of range too: both 0 and 23 become 1024, which status_name shows as
    // "Unknown".
    return {code >= 1 && code <= 22 ? code : status_unknown, std::move(message)};
}

const char* status_name(int32_t status) {
    if (status >= 0 && status < static_cast<int32_t>(status_names.size())) return status_names[status];
    return "Unknown";
}

napi_value make_error_value(napi_env env, const OperationError& error) {
    if (error.exception) {
        bool is_error = false;
        // A thrown value that is not an Error, such as a string, is passed over, and a new Error
        // is built from the status and message.
        if (napi_is_error(env, error.exception, &is_error) == napi_ok && is_error) return error.exception;
    }
    napi_value code = nullptr, message = nullptr, value = nullptr;
    const char* name = status_name(error.status);
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &code);
    napi_create_string_utf8(env, error.message.data(), error.message.size(), &message);
    napi_create_error(env, code, message, &value);
    return value;
}

void raise(napi_env env, const OperationError& error) {
    if (error.status == napi_pending_exception) return;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok) fatal("cannot ask for a pending exception");
    if (pending) {
        // The earlier exception is taken out and thrown again, so the new error is dropped.
        napi_value first = nullptr;
        if (napi_get_and_clear_last_exception(env, &first) != napi_ok) fatal("cannot take the pending exception");
        napi_throw(env, first);
        return;
    }
    napi_throw(env, make_error_value(env, error));
}

}  // namespace melotag::napi
