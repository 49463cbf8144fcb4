// A Buffer argument held without copying (InputBuffer), and bytes an operation made
// that become a Buffer without copying (the result Buffer rule).
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "environment.h"
#include "operation_error.h"

namespace melotag::napi {

class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(InputBuffer&& other) noexcept { *this = std::move(other); }
    InputBuffer& operator=(InputBuffer&& other) noexcept;
    ~InputBuffer() { reset(); }

    // The Buffer reader: a reference with count 1, then the data pointer and length.
    static Outcome<InputBuffer> read(napi_env env, napi_value value);

    size_t size() const { return length_; }
    // The Buffer's bytes, copied (with room for `headroom` more), and the reference
    // dropped. Any thread; empty when the Buffer's environment is already torn down.
    std::vector<uint8_t> take(size_t headroom = 0);
    // The referenced Buffer itself, deleting the reference (JavaScript thread only).
    napi_value take_value(napi_env env);
    // Drops the reference by the release rule; safe on any thread.
    void reset();

private:
    void copy_into(std::vector<uint8_t>& bytes, size_t headroom) const;
    std::shared_ptr<Environment> owner_;
    napi_ref reference_ = nullptr;
    const uint8_t* data_ = placeholder();
    size_t length_ = 0;
    static const uint8_t* placeholder() {
        static const uint8_t nothing = 0;
        return &nothing;
    }
};

// A Buffer over `bytes` without a copy where the host allows external buffers. (Copying
// small covers into V8's own Buffers was tried: it cost the JavaScript thread more.)
Outcome<napi_value> make_result_buffer(napi_env env, std::vector<uint8_t>&& bytes);

}  // namespace melotag::napi
