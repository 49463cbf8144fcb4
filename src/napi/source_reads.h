// Reads of a caller's byte source ({ size, read(offset, length) }) made for an operation
// that runs on a worker: the worker hands each read to the source's JavaScript thread
// through the environment's inbox and waits for the bytes. An AbortSignal, the end of the
// environment and a rejected read all wake the waiting worker.
#pragma once

#include <node_api.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "environment.h"
#include "operation_error.h"
#include "worker_pool.h"

namespace melotag::napi {

class SourceCall;

// The worker's side of one call's source; movable into the operation's task.
class SourceReads {
public:
    explicit SourceReads(std::shared_ptr<SourceCall> call) : call_(std::move(call)) {}
    uint64_t size() const;
    // Blocks until the caller's read of `length` bytes at `offset` settles. Fails with
    // "Failed to read source: {cause}" when it rejects, and without further reads once
    // the call is aborted or its environment is gone.
    Outcome<std::vector<uint8_t>> read(uint64_t offset, uint64_t length);

private:
    std::shared_ptr<SourceCall> call_;
};

// The JavaScript thread's side of one call: the source and the signal, held until the
// call settles.
class SourceCall : public std::enable_shared_from_this<SourceCall> {
public:
    // Checks `source` ({ size, read }).
    static Outcome<std::shared_ptr<SourceCall>> open(napi_env env, napi_value source);
    // Watches `signal` (an AbortSignal, or undefined): once it fires, the call makes no
    // more reads and rejects with its reason.
    std::optional<OperationError> listen(napi_env env, napi_value signal);
    ~SourceCall();

    // At settling, on the JavaScript thread: drops the source, the signal's listener and
    // the teardown hook. The signal's reason when the call was aborted (null otherwise).
    napi_value finish(napi_env env);

private:
    friend class SourceReads;
    friend class ReadRequest;
    SourceCall() = default;
    static napi_value on_answer(napi_env env, napi_callback_info info);
    static void on_teardown(void* data);
    void ask(napi_env env, uint64_t generation);
    void answer(uint64_t generation, std::optional<std::vector<uint8_t>> bytes, std::string failure);
    void wake_all(bool aborted, bool gone);

    // JavaScript thread only.
    std::shared_ptr<Environment> environment_;
    napi_ref source_ = nullptr, signal_ = nullptr, answer_ = nullptr, unlisten_ = nullptr;
    std::shared_ptr<SourceCall>* teardown_hold_ = nullptr;
    uint64_t size_ = 0;

    std::mutex mutex_;
    std::condition_variable answered_;
    // Guarded by mutex_.
    uint64_t generation_ = 0;  // of the read asked last
    uint64_t offset_ = 0, length_ = 0;
    bool has_answer_ = false;
    std::optional<std::vector<uint8_t>> bytes_;
    std::string failure_;
    bool aborted_ = false, gone_ = false;
};

// Runs source operations on the worker pool under its cap (WorkerPool::submit_capped): a
// worker waiting for JavaScript must leave workers for path reads, and for any call the
// source's own reads may wait for.
void submit_source_task(std::unique_ptr<Task> task);

}  // namespace melotag::napi
