#include "environment.h"

#include <iterator>

#include "operation_error.h"

namespace melotag::napi {

namespace {

thread_local Environment* this_thread_environment = nullptr;

void unref_and_delete(napi_env env, napi_ref reference, const char* unref_failure, const char* delete_failure) {
    uint32_t count = 0;
    napi_status status = napi_reference_unref(env, reference, &count);
    if (status != napi_ok) raise(env, status_error(status, unref_failure));
    status = napi_delete_reference(env, reference);
    if (status != napi_ok) raise(env, status_error(status, delete_failure));
}

bool exception_pending(napi_env env) {
    bool pending = false;
    return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

}  // namespace

Environment* Environment::current() { return this_thread_environment; }

std::shared_ptr<Environment> Environment::attach(napi_env env) {
    std::shared_ptr<Environment> context(new Environment(env));
    napi_value name = nullptr;
    napi_status status = napi_create_string_utf8(env, "napi_resolve_deferred", 21, &name);
    if (status != napi_ok) raise(env, status_error(status, "Failed to create the async resource name of the inbox"));
    // The inbox's finaliser holds the context alive until the host tears the inbox down.
    auto* holder = new std::shared_ptr<Environment>(context);
    status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, on_inbox_closed,
                                             context.get(), on_wake, &context->inbox_function_);
    if (status != napi_ok) {
        delete holder;
        context->inbox_function_ = nullptr;
        context->closed_ = true;
        raise(env, status_error(status, "Failed to create the thread-safe function of the inbox"));
    } else if ((status = napi_unref_threadsafe_function(env, context->inbox_function_)) != napi_ok) {
        raise(env, status_error(status, "Failed to unref the thread-safe function of the inbox"));
    }
    // Held by the hook itself, which runs before the host frees the environment's Buffers.
    auto* teardown_holder = new std::shared_ptr<Environment>(context);
    if (napi_add_env_cleanup_hook(env, on_teardown, teardown_holder) != napi_ok) delete teardown_holder;
    this_thread_environment = context.get();
    return context;
}

bool Environment::begin_buffer_read() {
    std::lock_guard lock(buffer_mutex_);
    if (torn_down_) return false;
    ++buffer_reads_;
    return true;
}

void Environment::end_buffer_read() {
    std::lock_guard lock(buffer_mutex_);
    if (--buffer_reads_ == 0) buffer_reads_done_.notify_all();
}

void Environment::on_teardown(void* data) {
    auto* holder = static_cast<std::shared_ptr<Environment>*>(data);
    {
        Environment& context = **holder;
        std::unique_lock lock(context.buffer_mutex_);
        context.torn_down_ = true;
        // A read copies one Buffer and touches nothing else, so this wait is short.
        context.buffer_reads_done_.wait(lock, [&] { return context.buffer_reads_ == 0; });
    }
    delete holder;
}

void Environment::call_started() {
    if (outstanding_++ == 0 && inbox_function_) napi_ref_threadsafe_function(env_, inbox_function_);
}

void Environment::post(std::unique_ptr<Completion> completion) { enqueue(Item{completion.release(), nullptr}); }

void Environment::release(napi_ref reference) {
    if (this_thread_environment == this) {
        if (closed_) return;
        unref_and_delete(env_, reference, "Failed to unref Buffer reference in drop",
                         "Failed to delete Buffer reference in drop");
        return;
    }
    enqueue(Item{nullptr, reference});
}

void Environment::enqueue(Item item) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        // The environment that owned the call or the reference is gone.
        delete item.completion;
        return;
    }
    inbox_.push_back(item);
    wake_locked();
}

void Environment::wake_locked() {
    if (wake_due_) return;
    // The call stays under the lock: the finaliser, which frees the function, takes it.
    // The queue is unbounded, so this never waits; Closing means the finaliser frees the
    // inbox instead.
    wake_due_ = napi_call_threadsafe_function(inbox_function_, nullptr, napi_tsfn_nonblocking) == napi_ok;
}

void Environment::on_wake(napi_env env, napi_value, void* context, void*) {
    // Without an environment the host is tearing it down: the finaliser frees the inbox.
    if (env) static_cast<Environment*>(context)->drain();
}

void Environment::drain() {
    {
        std::lock_guard lock(mutex_);
        wake_due_ = false;
        draining_.swap(inbox_);
    }
    size_t settled = 0;
    size_t i = 0;
    while (i < draining_.size()) {
        const Item item = draining_[i++];
        if (item.completion) {
            napi_handle_scope scope = nullptr;
            const bool scoped = napi_open_handle_scope(env_, &scope) == napi_ok;
            std::unique_ptr<Completion> completion(item.completion);
            if (completion->ends_call()) ++settled;
            completion->settle(env_);
            completion.reset();
            if (scoped) napi_close_handle_scope(env_, scope);
        } else {
            unref_and_delete(env_, item.reference, "Failed to unref Buffer reference in Custom GC",
                             "Failed to delete Buffer reference in Custom GC");
        }
        // An exception thrown while settling goes to the host as it would from its own
        // wake-up; the rest of the batch waits for the next one.
        if (i < draining_.size() && exception_pending(env_)) {
            std::lock_guard lock(mutex_);
            inbox_.insert(inbox_.begin(), std::make_move_iterator(draining_.begin() + i),
                          std::make_move_iterator(draining_.end()));
            wake_locked();
            break;
        }
    }
    draining_.clear();
    if (settled && (outstanding_ -= settled) == 0 && inbox_function_)
        napi_unref_threadsafe_function(env_, inbox_function_);
}

void Environment::on_inbox_closed(napi_env, void* data, void*) {
    auto* holder = static_cast<std::shared_ptr<Environment>*>(data);
    Environment& self = **holder;
    std::vector<Item> left;
    {
        std::lock_guard lock(self.mutex_);
        self.closed_ = true;
        self.inbox_function_ = nullptr;
        left.swap(self.inbox_);
    }
    // Their Promises never settle: the environment that made them is ending.
    for (const Item& item : left) delete item.completion;
    if (this_thread_environment == holder->get()) this_thread_environment = nullptr;
    delete holder;
}

napi_value Environment::compiled_function(std::string_view source) {
    napi_value function = nullptr;
    for (const auto& [text, reference] : functions_)
        if (text == source.data()) return napi_get_reference_value(env_, reference, &function) == napi_ok ? function : nullptr;
    napi_value script = nullptr;
    napi_ref reference = nullptr;
    if (napi_create_string_utf8(env_, source.data(), source.size(), &script) != napi_ok ||
        napi_run_script(env_, script, &function) != napi_ok ||
        napi_create_reference(env_, function, 1, &reference) != napi_ok) {
        if (exception_pending(env_)) {
            napi_value ignored = nullptr;
            napi_get_and_clear_last_exception(env_, &ignored);
        }
        return nullptr;
    }
    functions_.emplace_back(source.data(), reference);
    return function;
}

napi_value Environment::compiled_function(napi_env env, std::string_view source) {
    Environment* environment = current();
    return environment && environment->env() == env ? environment->compiled_function(source) : nullptr;
}

}  // namespace melotag::napi
