#include "input_buffer.h"

#include <utility>

// Copies the bytes of the view that `reference` holds to `out`; its length was read before.
extern "C" __attribute__((import_module("melotag"), import_name("copy_referenced_bytes"))) void
melotag_copy_referenced_bytes(napi_ref reference, uint8_t* out);

namespace melotag::napi {

InputBuffer& InputBuffer::operator=(InputBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        env_ = std::exchange(other.env_, nullptr);
        reference_ = std::exchange(other.reference_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

Outcome<InputBuffer> InputBuffer::read(napi_env env, napi_value value) {
    InputBuffer buffer;
    buffer.env_ = env;
    napi_status status = napi_create_reference(env, value, 1, &buffer.reference_);
    if (status != napi_ok) {
        buffer.reference_ = nullptr;
        return status_error(status, "Failed to create reference from Buffer");
    }
    size_t length = 0;
    status = napi_get_buffer_info(env, value, nullptr, &length);
    if (status != napi_ok) return status_error(status, "Failed to get Buffer pointer and length");
    buffer.length_ = length;
    return buffer;
}

std::vector<uint8_t> InputBuffer::take(size_t headroom) {
    std::vector<uint8_t> bytes;
    if (reference_) {
        bytes.reserve(length_ + headroom);
        bytes.resize(length_);
        if (length_) melotag_copy_referenced_bytes(reference_, bytes.data());
    }
    reset();
    return bytes;
}

napi_value InputBuffer::take_value(napi_env env) {
    napi_value value = nullptr;
    if (reference_) {
        napi_get_reference_value(env, reference_, &value);
        napi_delete_reference(env, reference_);
        reference_ = nullptr;
    }
    return value;
}

void InputBuffer::reset() {
    if (reference_) napi_delete_reference(env_, reference_);
    reference_ = nullptr;
    length_ = 0;
}

Outcome<napi_value> make_result_buffer(napi_env env, std::vector<uint8_t>&& bytes) {
    napi_value buffer = nullptr;
    const std::vector<uint8_t> owned = std::move(bytes);
    napi_status status = napi_create_buffer_copy(env, owned.size(), owned.data(), nullptr, &buffer);
    if (status != napi_ok) return status_error(status, "Failed to create napi buffer");
    return buffer;
}

}  // namespace melotag::napi
