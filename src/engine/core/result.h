// Failures are values: every engine step returns its result or an Error, nothing is thrown.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace melotag::engine {

enum class ErrorKind {
    Io,      // the operating system refused a read, write or seek
    Parse,   // the content is not what its format requires
    Write,   // a tag cannot be written into this file
};

struct Error {
    ErrorKind kind = ErrorKind::Parse;
    std::string text;
};

inline Error parse_error(std::string text) { return {ErrorKind::Parse, std::move(text)}; }
inline Error write_error(std::string text) { return {ErrorKind::Write, std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& value() const& { return std::get<0>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

struct Ok {};
using Status = Result<Ok>;
inline Status ok() { return Ok{}; }

}  // namespace melotag::engine
