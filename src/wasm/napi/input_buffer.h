// The WebAssembly build's Buffer argument: a reference to the caller's bytes, which stay
// in JavaScript until the operation takes them, copied once into the instance's memory.
// Results become Uint8Arrays (Buffers in Node) copied out of that memory.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <vector>

#include "environment.h"
#include "napi/operation_error.h"

namespace melotag::napi {

class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(InputBuffer&& other) noexcept { *this = std::move(other); }
    InputBuffer& operator=(InputBuffer&& other) noexcept;
    ~InputBuffer() { reset(); }

    // The Buffer reader: a reference with count 1, then the length, with the native
    // reader's failures.
    static Outcome<InputBuffer> read(napi_env env, napi_value value);

    size_t size() const { return length_; }
    // The bytes, with room for `headroom` more, and the reference dropped.
    std::vector<uint8_t> take(size_t headroom = 0);
    napi_value take_value(napi_env env);
    void reset();

private:
    napi_env env_ = nullptr;
    napi_ref reference_ = nullptr;
    size_t length_ = 0;
};

Outcome<napi_value> make_result_buffer(napi_env env, std::vector<uint8_t>&& bytes);

}  // namespace melotag::napi
