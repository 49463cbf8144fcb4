/*
 * Carries Buffer bytes between JavaScript and C++. Reading an argument pins the Buffer with a
 * reference and notes its pointer and length on the JavaScript thread. A later take copies the
 * bytes, on whichever thread runs it, and hands the reference back through the owning environment.
 * Results go the other way: a vector's storage becomes a Buffer, and a finalizer frees it.
 */
#include "input_buffer.h"

namespace melotag::napi {

InputBuffer& InputBuffer::operator=(InputBuffer&& other) noexcept {
    if (this != &other) {
        // Releases the reference held so far before it is overwritten; without the self check this
        // would discard the very value being moved. The move constructor also comes through here,
        // with nothing to release yet.
        reset();
        owner_ = std::move(other.owner_);
        reference_ = std::exchange(other.reference_, nullptr);
        data_ = std::exchange(other.data_, placeholder());
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

Outcome<InputBuffer> InputBuffer::read(napi_env env, napi_value value) {
    InputBuffer buffer;
    Environment* environment = Environment::current();
    // The owner is set before the reference exists because reset releases only when both are
    // present. An early return below then gives the reference back through the destructor.
    if (environment) buffer.owner_ = environment->shared_from_this();
    napi_status status = napi_create_reference(env, value, 1, &buffer.reference_);
    if (status != napi_ok) {
        buffer.reference_ = nullptr;
        return status_error(status, "Failed to create reference from Buffer");
    }
    void* data = nullptr;
    size_t length = 0;
    status = napi_get_buffer_info(env, value, &data, &length);
    if (status != napi_ok) return status_error(status, "Failed to get Buffer pointer and length");
    // An empty Buffer may report a null pointer; keeping the placeholder means data_ is not null
    // even then.
    if (data && length) {
        buffer.data_ = static_cast<const uint8_t*>(data);
        buffer.length_ = length;
    }
    return buffer;
}

namespace {

// The span of one Buffer read, ended however the copy ends (an allocation that fails
// throws out of it, and the environment's teardown waits for every read to end).
class BufferRead {
public:
    // A refused read is stored as null, so the destructor ends only a read that really began.
    explicit BufferRead(Environment* environment)
        : environment_(environment && environment->begin_buffer_read() ? environment : nullptr) {}
    BufferRead(const BufferRead&) = delete;
    BufferRead& operator=(const BufferRead&) = delete;
    ~BufferRead() {
        if (environment_) environment_->end_buffer_read();
    }
    bool allowed() const { return environment_ != nullptr; }

private:
    Environment* environment_;
};

}  // namespace

std::vector<uint8_t> InputBuffer::take(size_t headroom) {
    std::vector<uint8_t> bytes;
    // A Buffer read on its own environment's thread needs no guard: teardown runs there.
    if (owner_ && Environment::current() != owner_.get()) {
        BufferRead read(owner_.get());
        if (read.allowed()) copy_into(bytes, headroom);
    } else {
        copy_into(bytes, headroom);
    }
    reset();
    return bytes;
}

void InputBuffer::copy_into(std::vector<uint8_t>& bytes, size_t headroom) const {
    // Reserving first lets one allocation serve both: 1000 bytes with a headroom of 24 reserve at
    // least 1024, and assign keeps that capacity for the caller to append into.
    bytes.reserve(length_ + headroom);
    bytes.assign(data_, data_ + length_);
}

napi_value InputBuffer::take_value(napi_env env) {
    napi_value value = nullptr;
    if (reference_) {
        napi_get_reference_value(env, reference_, &value);
        napi_delete_reference(env, reference_);
        reference_ = nullptr;
    }
    owner_.reset();
    return value;
}

void InputBuffer::reset() {
    if (reference_ && owner_) owner_->release(reference_);
    reference_ = nullptr;
    owner_.reset();
    data_ = placeholder();
    length_ = 0;
}

static void free_bytes(napi_env, void*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); }

Outcome<napi_value> make_result_buffer(napi_env env, std::vector<uint8_t>&& bytes) {
    napi_value buffer = nullptr;
    if (bytes.empty()) {
        void* data = nullptr;
        napi_status status = napi_create_buffer(env, 0, &data, &buffer);
        if (status != napi_ok) return status_error(status, "Failed to create napi buffer");
        return buffer;
    }
    // The vector object moves to the heap so that its storage outlives this call. Once the
    // external Buffer exists, free_bytes owns it; on the other paths it is deleted below.
    auto* owned = new std::vector<uint8_t>(std::move(bytes));
    napi_status status = napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes, owned, &buffer);
    if (status == napi_ok) return buffer;
    if (status == napi_no_external_buffers_allowed) {
        void* copy = nullptr;
        status = napi_create_buffer_copy(env, owned->size(), owned->data(), &copy, &buffer);
    }
    delete owned;
    if (status != napi_ok) return status_error(status, "Failed to create napi buffer");
    return buffer;
}

}  // namespace melotag::napi
