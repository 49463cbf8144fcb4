#include "environment.h"

#include "operation_error.h"

namespace melotag::napi {

namespace {

thread_local Environment* this_thread_environment = nullptr;

napi_value do_nothing(napi_env, napi_callback_info) { return nullptr; }

void unref_and_delete(napi_env env, napi_ref reference, const char* unref_failure, const char* delete_failure) {
    uint32_t count = 0;
    napi_status status = napi_reference_unref(env, reference, &count);
    if (status != napi_ok) raise(env, status_error(status, unref_failure));
    status = napi_delete_reference(env, reference);
    if (status != napi_ok) raise(env, status_error(status, delete_failure));
}

}  // namespace

Environment* Environment::current() { return this_thread_environment; }

std::shared_ptr<Environment> Environment::attach(napi_env env) {
    std::shared_ptr<Environment> context(new Environment(env));
    napi_value gc_function = nullptr, name = nullptr;
    napi_status status = napi_create_function(env, "custom_gc", 9, do_nothing, nullptr, &gc_function);
    if (status != napi_ok) raise(env, status_error(status, "Create Custom GC Function in napi_register_module_v1 failed"));
    status = napi_create_string_utf8(env, "CustomGC", 8, &name);
    if (status != napi_ok) raise(env, status_error(status, "Create async resource string in napi_register_module_v1"));
    // The queue's finaliser holds the context alive until the host tears the queue down.
    auto* holder = new std::shared_ptr<Environment>(context);
    status = napi_create_threadsafe_function(env, gc_function, nullptr, name, 0, 1, holder, on_queue_closed,
                                             context.get(), on_release, &context->queue_);
    if (status != napi_ok) {
        delete holder;
        context->queue_ = nullptr;
        context->closed_ = true;
        raise(env, status_error(status, "Create Custom GC ThreadsafeFunction in napi_register_module_v1 failed"));
    } else {
        status = napi_unref_threadsafe_function(env, context->queue_);
        if (status != napi_ok) raise(env, status_error(status, "Unref Custom GC ThreadsafeFunction in napi_register_module_v1 failed"));
    }
    this_thread_environment = context.get();
    return context;
}

void Environment::on_release(napi_env env, napi_value, void*, void* data) {
    if (!env || !data || !this_thread_environment) return;
    unref_and_delete(env, static_cast<napi_ref>(data), "Failed to unref Buffer reference in Custom GC",
                     "Failed to delete Buffer reference in Custom GC");
}

void Environment::on_queue_closed(napi_env, void* data, void*) {
    auto* holder = static_cast<std::shared_ptr<Environment>*>(data);
    {
        std::lock_guard lock((*holder)->mutex_);
        (*holder)->closed_ = true;
        (*holder)->queue_ = nullptr;
    }
    if (this_thread_environment == holder->get()) this_thread_environment = nullptr;
    delete holder;
}

void Environment::release(napi_ref reference) {
    if (this_thread_environment == this) {
        if (closed_) return;
        unref_and_delete(env_, reference, "Failed to unref Buffer reference in drop",
                         "Failed to delete Buffer reference in drop");
        return;
    }
    std::lock_guard lock(mutex_);
    if (closed_ || !queue_) return;  // the environment that owned the reference is gone
    // Ok and Closing both end the matter; the queue is unbounded, so this never waits.
    napi_call_threadsafe_function(queue_, reference, napi_tsfn_blocking);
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
        bool pending = false;
        if (napi_is_exception_pending(env_, &pending) == napi_ok && pending) {
            napi_value ignored = nullptr;
            napi_get_and_clear_last_exception(env_, &ignored);
        }
        return nullptr;
    }
    functions_.emplace_back(source.data(), reference);
    return function;
}

}  // namespace melotag::napi
