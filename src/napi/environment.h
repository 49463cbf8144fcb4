// What the binding keeps per JavaScript environment: its inbox, through which worker
// threads hand back finished calls and Buffer references to the environment's own
// thread, and the small JavaScript functions the value makers compile once.
//
// One thread-safe function per environment carries the inbox, not one per call: making
// and closing a libuv handle for every call cost the JavaScript thread more than the
// rest of the bridge, and one wake-up now settles every call that finished meanwhile.
#pragma once

#include <node_api.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace melotag::napi {

// A finished call, posted by a worker and settled on the environment's thread.
class Completion {
public:
    virtual ~Completion() = default;
    // Resolves or rejects the call's Promise. JavaScript thread only.
    virtual void settle(napi_env env) = 0;
    // False for work a running call hands to the JavaScript thread (a read of its source).
    virtual bool ends_call() const { return true; }
};

class Environment : public std::enable_shared_from_this<Environment> {
public:
    // Creates the context for `env` on its JavaScript thread and marks that thread.
    // Failures to create the inbox are raised into JavaScript; the context still works
    // for references released on the JavaScript thread, but no call can be made.
    static std::shared_ptr<Environment> attach(napi_env env);

    // The context of the environment whose JavaScript thread this is, or null on a
    // worker thread.
    static Environment* current();

    napi_env env() const { return env_; }
    // Whether finished calls can reach this environment.
    bool has_inbox() const { return inbox_function_ != nullptr; }
    // A call was submitted: the event loop stays alive until it is settled.
    // JavaScript thread only.
    void call_started();
    // From a worker: settles the call on the environment's thread, in the order the
    // calls finish; dropped when the environment is gone.
    void post(std::unique_ptr<Completion> completion);
    // Releases a reference: directly on this environment's thread, through the inbox
    // from any other thread, not at all once the environment is gone.
    void release(napi_ref reference);
    // Worker threads read the environment's Buffers only between these two calls: the
    // host frees every Buffer's memory when it tears the environment down (a worker
    // thread ending with calls in flight), so the teardown waits for a read in progress
    // and later reads are refused (false). Any thread.
    bool begin_buffer_read();
    void end_buffer_read();
    // The function that `source` (a function expression, a string with static storage)
    // evaluates to, compiled at its first use in this environment and kept; null when
    // it cannot be made. JavaScript thread only.
    napi_value compiled_function(std::string_view source);
    // The same for `env`, when it is the environment of this thread; null otherwise.
    static napi_value compiled_function(napi_env env, std::string_view source);

private:
    // One of the two things a worker hands back; exactly one is set.
    struct Item {
        Completion* completion = nullptr;
        napi_ref reference = nullptr;
    };

    explicit Environment(napi_env env) : env_(env) {}
    void enqueue(Item item);
    // Asks for a drain unless one is due; with mutex_ held.
    void wake_locked();
    // Settles and releases what the inbox holds, on the JavaScript thread.
    void drain();
    static void on_wake(napi_env env, napi_value, void* context, void* data);
    static void on_inbox_closed(napi_env env, void* data, void* hint);
    static void on_teardown(void* data);

    napi_env env_;
    std::mutex mutex_;
    napi_threadsafe_function inbox_function_ = nullptr;  // cleared, under mutex_, when closed
    bool closed_ = false;
    bool wake_due_ = false;    // guarded by mutex_: a drain is on its way
    std::vector<Item> inbox_;  // guarded by mutex_
    std::vector<Item> draining_;   // JavaScript thread only
    size_t outstanding_ = 0;       // JavaScript thread only: calls not yet settled
    std::vector<std::pair<const char*, napi_ref>> functions_;  // by the source's address
    std::mutex buffer_mutex_;
    std::condition_variable buffer_reads_done_;
    size_t buffer_reads_ = 0;     // guarded by buffer_mutex_
    bool torn_down_ = false;      // guarded by buffer_mutex_
};

}  // namespace melotag::napi
