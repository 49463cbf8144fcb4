// Registration: defines the exported functions in every environment that loads the
// module, and owns the process-wide worker pool. The pool is stopped and joined when the
// last environment that loaded the module goes away, so no pool thread outlives the
// library's code when a worker thread alone loaded it.
#include <node_api.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "allocator_settings.h"
#include "environment.h"
#include "export_table.h"
#include "operation_error.h"
#include "worker_access.h"

namespace melotag::napi {

namespace {

struct ProcessState {
    std::mutex registration_mutex;  // one registration defines its functions at a time
    std::shared_mutex pool_lock;
    WorkerPool* pool = nullptr;
    size_t live_environments = 0;  // guarded by pool_lock
    bool abandoned = false;        // the pool was left running at process exit
};

ProcessState*& state_slot() {
    static ProcessState* state = new ProcessState();
    return state;
}

// Leaked on purpose at process exit: abandoned pool threads may still reach it.
ProcessState& process_state() { return *state_slot(); }

// The library is unloaded when the one worker thread that loaded it ends; its pool has
// been joined by then, so nothing can reach the state any more.
__attribute__((destructor)) void release_process_state() {
    ProcessState*& state = state_slot();
    if (!state || state->pool || state->abandoned) return;
    delete std::exchange(state, nullptr);
}

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "melotag: %s\n", what);
    std::abort();
}

struct EnvironmentHold {
    std::shared_ptr<Environment> environment;
};

void on_environment_cleanup(void* data) {
    delete static_cast<EnvironmentHold*>(data);
    ProcessState& state = process_state();
    WorkerPool* retired = nullptr;
    {
        std::unique_lock lock(state.pool_lock);
        if (state.live_environments > 0 && --state.live_environments == 0) retired = std::exchange(state.pool, nullptr);
    }
    if (retired) {
        retired->shut_down_and_join();
        delete retired;
    }
}

void on_process_exit() {
    // In a library that was unloaded, the exit handler runs at unload, after the state is gone.
    if (!state_slot()) return;
    ProcessState& state = process_state();
    WorkerPool* pool = nullptr;
    {
        std::unique_lock lock(state.pool_lock);
        pool = std::exchange(state.pool, nullptr);
        state.abandoned = pool != nullptr;
    }
    if (pool) pool->abandon();  // the process is ending: no waiting for running operations
}

void define_exports(napi_env env, napi_value exports) {
    for (const ExportEntry& entry : export_table()) {
        napi_value function = nullptr;
        napi_status status = napi_create_function(env, entry.js_name, std::strlen(entry.js_name), entry.entry, nullptr, &function);
        if (status != napi_ok) {
            raise(env, status_error(status, std::string("Failed to register function `") + entry.internal_name + "`"));
            continue;
        }
        status = napi_set_named_property(env, exports, entry.js_name, function);
        if (status != napi_ok)
            raise(env, status_error(status, std::string("Failed to register export `") + entry.js_name + "`"));
    }
}

// `threads`: the pool's size, after the functions.
void define_thread_count(napi_env env, napi_value exports, size_t threads) {
    napi_value count = nullptr;
    napi_status status = napi_create_uint32(env, static_cast<uint32_t>(threads), &count);
    if (status == napi_ok) status = napi_set_named_property(env, exports, "threads", count);
    if (status != napi_ok) raise(env, status_error(status, "Failed to register export `threads`"));
}

}  // namespace

void submit_to_pool(std::unique_ptr<Task> task) {
    ProcessState& state = process_state();
    std::shared_lock lock(state.pool_lock);
    if (!state.pool) fatal("the worker pool is gone");
    state.pool->submit(std::move(task));
}

void submit_capped_to_pool_if_running(std::unique_ptr<Task> task) {
    ProcessState& state = process_state();
    std::shared_lock lock(state.pool_lock);
    if (state.pool) state.pool->submit_capped(std::move(task));
}

napi_value register_module(napi_env env, napi_value exports) {
    static std::once_flag exit_handler;
    std::call_once(exit_handler, [] {
        std::atexit(on_process_exit);
        tune_allocator();
    });
    ProcessState& state = process_state();
    std::lock_guard registration(state.registration_mutex);
    size_t threads = 0;
    {
        std::unique_lock lock(state.pool_lock);
        if (!state.pool) {
            auto* pool = new WorkerPool(WorkerPool::default_thread_count());
            if (pool->size() == 0) {
                // No thread at all (a process at its limit): loading fails, catchably.
                const int error = pool->start_error();
                delete pool;
                lock.unlock();
                raise(env, operation_failure("Failed to start the worker pool: " + std::system_category().message(error) +
                                             " (os error " + std::to_string(error) + ")"));
                return nullptr;
            }
            state.pool = pool;
        }
        threads = state.pool->size();
        ++state.live_environments;
    }
    define_exports(env, exports);
    define_thread_count(env, exports, threads);
    auto* hold = new EnvironmentHold{Environment::attach(env)};
    if (napi_add_env_cleanup_hook(env, on_environment_cleanup, hold) != napi_ok) {
        // Without the hook the pool must never be stopped by this environment.
        delete hold;
    }
    return exports;
}

}  // namespace melotag::napi

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return melotag::napi::register_module(env, exports);
}
