// What the binding keeps per JavaScript environment: its release queue, through which
// worker threads hand Buffer references back to the environment's own thread, and the
// small JavaScript functions the value makers compile once.
#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace melotag::napi {

class Environment : public std::enable_shared_from_this<Environment> {
public:
    // Creates the context for `env` on its JavaScript thread and marks that thread.
    // Failures to create the queue are raised into JavaScript; the context still works
    // for references released on the JavaScript thread.
    static std::shared_ptr<Environment> attach(napi_env env);

    // The context of the environment whose JavaScript thread this is, or null on a
    // worker thread.
    static Environment* current();

    napi_env env() const { return env_; }
    // Releases a reference: directly on this environment's thread, through the queue
    // from any other thread, not at all once the environment is gone.
    void release(napi_ref reference);
    // The function that `source` (a function expression, a string with static storage)
    // evaluates to, compiled at its first use in this environment and kept; null when
    // it cannot be made. JavaScript thread only.
    napi_value compiled_function(std::string_view source);

private:
    explicit Environment(napi_env env) : env_(env) {}
    static void on_release(napi_env env, napi_value, void* context, void* data);
    static void on_queue_closed(napi_env env, void* data, void* hint);

    napi_env env_;
    std::mutex mutex_;
    napi_threadsafe_function queue_ = nullptr;
    bool closed_ = false;
    std::vector<std::pair<const char*, napi_ref>> functions_;  // by the source's address
};

}  // namespace melotag::napi
