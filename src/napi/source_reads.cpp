/*
 * Lets an operation on a worker thread read from a JavaScript source that may answer
 * asynchronously. The worker records a numbered request in the shared call state, posts it to the
 * JavaScript thread and blocks on a condition variable. There the source's read is invoked, and
 * its callback copies the bytes or the failure into that state and wakes the worker. An abort or
 * the environment's teardown ends the wait as well. The mutex guards the request, the answer and
 * the two end flags, while references are used on the JavaScript thread only.
 */
#include "source_reads.h"

#include "source_shape.h"
#include "values.h"
#include "worker_access.h"

namespace melotag::napi {

namespace {

const char read_failure[] = "Failed to read source: ";

// One read: the signal is looked at first, so that nothing is read once it has fired; a
// read that throws counts as one that rejects. The cause is the error's message.
constexpr std::string_view ask_source = R"((function (source, offset, length, signal, answer, generation) {
  const cause = (error) => {
    try {
      return error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error);
    } catch {
      return 'a value that cannot be shown';
    }
  };
  if (signal !== undefined && signal.aborted) return answer(generation, 2);
  let pending;
  try {
    pending = source.read(offset, length);
  } catch (error) {
    return answer(generation, 1, cause(error));
  }
  Promise.resolve(pending).then((bytes) => answer(generation, 0, bytes), (error) => answer(generation, 1, cause(error)));
}))";

// The generation sent is 0 because on_answer ignores it for kind 2. The returned function removes
// this same listener, and finish calls it.
constexpr std::string_view listen_source = R"((function (signal, answer) {
  const listener = () => answer(0, 2);
  signal.addEventListener('abort', listener);
  return () => signal.removeEventListener('abort', listener);
}))";

OperationError at(OperationError error, const char* place) { return std::move(error).with_suffix(std::string(" on ") + place); }

// Gives null for an empty reference, which lets callers test whether the call has a signal or a
// listener at all.
napi_value referenced(napi_env env, napi_ref reference) {
    napi_value value = nullptr;
    if (reference) napi_get_reference_value(env, reference, &value);
    return value;
}

void drop(napi_env env, napi_ref& reference) {
    if (reference) napi_delete_reference(env, reference);
    reference = nullptr;
}

// The bytes of a Uint8Array or an ArrayBuffer, copied; nullopt for anything else.
std::optional<std::vector<uint8_t>> copy_bytes(napi_env env, napi_value value) {
    bool is = false;
    void* data = nullptr;
    size_t length = 0;
    if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
        napi_typedarray_type type;
        napi_value buffer = nullptr;
        size_t offset = 0;
        if (napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset) != napi_ok) return std::nullopt;
        // The length reported for a typed array counts elements, which equals bytes only for these
        // one-byte types; a Uint16Array of 4 elements would span 8 bytes. Node's Buffers are
        // Uint8Arrays and pass.
        if (type != napi_uint8_array && type != napi_uint8_clamped_array) return std::nullopt;
    } else if (napi_is_arraybuffer(env, value, &is) == napi_ok && is) {
        if (napi_get_arraybuffer_info(env, value, &data, &length) != napi_ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return length ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
}

}  // namespace

// Asks the source for the read a worker waits for, on the JavaScript thread. Settling it
// settles no call; dropped unasked (the environment is ending), it wakes the worker.
class ReadRequest final : public Completion {
public:
    ReadRequest(std::shared_ptr<SourceCall> call, uint64_t generation) : call_(std::move(call)), generation_(generation) {}
    ~ReadRequest() override {
        if (!asked_) call_->wake_all(false, true);
    }
    bool ends_call() const override { return false; }
    void settle(napi_env env) override {
        // Set before asking, so the destructor does not mark the environment as gone after a
        // request that was delivered.
        asked_ = true;
        call_->ask(env, generation_);
    }

private:
    std::shared_ptr<SourceCall> call_;
    uint64_t generation_;
    bool asked_ = false;
};

Outcome<std::shared_ptr<SourceCall>> SourceCall::open(napi_env env, napi_value source) {
    Environment* environment = Environment::current();
    // Answers and completions travel through this environment's inbox, so a thread without an
    // environment, or one whose environment is not env, is refused before anything is created.
    if (!environment || environment->env() != env)
        return status_error(napi_generic_failure, "Failed to create the thread-safe function of the call");
    auto shape = read_source_shape(env, source);
    if (!shape) return shape.take_error();
    std::shared_ptr<SourceCall> call(new SourceCall());
    call->environment_ = environment->shared_from_this();
    call->size_ = shape.value().size;

    napi_value answer = nullptr;
    // The callback receives a bare pointer; the shared_ptr attached below through a finalizer
    // keeps it valid for as long as the function exists.
    if (napi_status s = napi_create_function(env, "answer", NAPI_AUTO_LENGTH, on_answer, call.get(), &answer); s != napi_ok)
        return status_error(s, "Failed to create the read callback of the source");
    // The function may outlive the call (a read that settles late): it keeps the state.
    auto* hold = new std::shared_ptr<SourceCall>(call);
    if (napi_status s = napi_add_finalizer(
            env, answer, hold, [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<SourceCall>*>(data); },
            nullptr, nullptr);
        s != napi_ok) {
        // No finalizer was registered, so nothing else would free the hold.
        delete hold;
        return status_error(s, "Failed to create the read callback of the source");
    }
    if (napi_create_reference(env, source, 1, &call->source_) != napi_ok ||
        napi_create_reference(env, answer, 1, &call->answer_) != napi_ok)
        return status_error(napi_generic_failure, "Failed to create reference from source");

    // Runs before the pool is joined when the environment ends: no worker waits on.
    call->teardown_hold_ = new std::shared_ptr<SourceCall>(call);
    // The call owns a hold on itself, a cycle that keeps the state alive until finish or
    // on_teardown deletes the hold. Cleanup hooks run in reverse order of registration, so this
    // one precedes the hook register_module added when the module was loaded.
    if (napi_add_env_cleanup_hook(env, on_teardown, call->teardown_hold_) != napi_ok) {
        delete call->teardown_hold_;
        call->teardown_hold_ = nullptr;
        return status_error(napi_generic_failure, "Failed to watch the environment of the source");
    }
    return call;
}

// Returns nullopt on success, also when there is no signal. The aborted flag is read first, and an
// object without a boolean there is refused as no AbortSignal before any listener is added.
std::optional<OperationError> SourceCall::listen(napi_env env, napi_value signal) {
    if (!signal) return std::nullopt;
    napi_value answer = referenced(env, answer_);
    auto signal_type = type_of(env, signal);
    if (!signal_type) return signal_type.take_error();
    if (signal_type.value() != napi_undefined) {
        std::optional<bool> aborted;
        if (signal_type.value() == napi_object) {
            auto flag = read_property(env, signal, "aborted");
            if (!flag) return flag.take_error();
            bool value = false;
            if (napi_get_value_bool(env, flag.value().value, &value) == napi_ok) aborted = value;
        }
        napi_value listen = Environment::compiled_function(env, listen_source);
        napi_value undefined = nullptr, unlisten = nullptr;
        napi_value args[] = {signal, answer};
        if (!aborted) return at(expected(env, signal, napi_object_expected, "an AbortSignal"), "options.signal");
        if (!listen || napi_get_undefined(env, &undefined) != napi_ok ||
            napi_call_function(env, undefined, listen, 2, args, &unlisten) != napi_ok) {
            bool pending = false;
            napi_value ignored = nullptr;
            // An object without a working addEventListener makes the script throw; that exception
            // is cleared so that the type error below is reported in its place.
            if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
            return at(expected(env, signal, napi_object_expected, "an AbortSignal"), "options.signal");
        }
        if (napi_create_reference(env, signal, 1, &signal_) != napi_ok ||
            napi_create_reference(env, unlisten, 1, &unlisten_) != napi_ok)
            return status_error(napi_generic_failure, "Failed to create reference from signal");
        // A signal that fired before the call sends no further event, so its flag is stored here.
        // The first read then fails without asking the source, and finish still finds the reason.
        std::lock_guard lock(mutex_);
        aborted_ = *aborted;
    }
    return std::nullopt;
}

// Drops no references: the last owner may be a worker, where they must not be deleted. finish does
// that on the JavaScript thread.
SourceCall::~SourceCall() = default;

void SourceCall::on_teardown(void* data) {
    // The member is cleared first so that a later finish neither removes this hook nor deletes the
    // hold again. The hold goes last because it may be the last owner of the call.
    auto* hold = static_cast<std::shared_ptr<SourceCall>*>(data);
    (*hold)->teardown_hold_ = nullptr;
    (*hold)->wake_all(false, true);
    delete hold;
}

// Returns the signal's reason when the call was aborted and null otherwise, after releasing
// whatever open and listen had set up. It copes with a listen that stopped halfway, since empty
// references are skipped.
napi_value SourceCall::finish(napi_env env) {
    napi_value reason = nullptr;
    bool aborted = false;
    {
        // Only the flag is read under the lock. The calls below can run JavaScript, which could
        // reach on_answer and need the same mutex.
        std::lock_guard lock(mutex_);
        aborted = aborted_;
    }
    if (aborted) {
        napi_value signal = referenced(env, signal_);
        if (signal && napi_get_named_property(env, signal, "reason", &reason) != napi_ok) reason = nullptr;
        // Null would tell SourceSettle that nothing was aborted; undefined is a real value and
        // still rejects the Promise.
        if (!reason) napi_get_undefined(env, &reason);
    }
    if (napi_value unlisten = referenced(env, unlisten_)) {
        napi_value undefined = nullptr, ignored = nullptr;
        napi_get_undefined(env, &undefined);
        napi_call_function(env, undefined, unlisten, 0, nullptr, &ignored);
    }
    drop(env, unlisten_);
    drop(env, signal_);
    drop(env, source_);
    drop(env, answer_);
    // Already null if on_teardown ran. Otherwise deleting the hold breaks the cycle, and the
    // caller's own shared_ptr keeps the call alive until this returns.
    if (teardown_hold_) {
        napi_remove_env_cleanup_hook(env, on_teardown, teardown_hold_);
        delete std::exchange(teardown_hold_, nullptr);
    }
    return reason;
}

void SourceCall::wake_all(bool aborted, bool gone) {
    std::lock_guard lock(mutex_);
    // Both flags only ever go from false to true here, so a later wake-up for one cause cannot
    // erase the other.
    aborted_ = aborted_ || aborted;
    gone_ = gone_ || gone;
    answered_.notify_all();
}

void SourceCall::ask(napi_env env, uint64_t generation) {
    uint64_t offset = 0, length = 0;
    {
        std::lock_guard lock(mutex_);
        // The request may have waited in the inbox while the call was aborted or the worker moved
        // on; the source is then not read at all.
        if (generation != generation_ || has_answer_ || aborted_ || gone_) return;
        offset = offset_;
        length = length_;
    }
    // The lock is released by now because the script can call answer before it returns, as it does
    // for an aborted signal, and on_answer takes the same mutex.
    napi_value ask = Environment::compiled_function(env, ask_source);
    napi_value undefined = nullptr, ignored = nullptr;
    napi_value args[6] = {referenced(env, source_), nullptr, nullptr, referenced(env, signal_), referenced(env, answer_), nullptr};
    napi_get_undefined(env, &undefined);
    if (!args[3]) args[3] = undefined;
    // Offset, length and generation cross as doubles, which hold whole numbers exactly up to 2^53,
    // or 9007199254740992.
    const bool made = ask && args[0] && args[4] &&
                      napi_create_double(env, double(offset), &args[1]) == napi_ok &&
                      napi_create_double(env, double(length), &args[2]) == napi_ok &&
                      napi_create_double(env, double(generation), &args[5]) == napi_ok;
    // A worker is blocked on this request, so a failed start has to be answered too, or the wait
    // would go on. The pending exception is cleared because the failure reaches the caller through
    // that answer.
    if (!made || napi_call_function(env, undefined, ask, 6, args, &ignored) != napi_ok) {
        bool pending = false;
        if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
        answer(generation, std::nullopt, "the read could not be started");
    }
}

// Receives the generation, a kind and a payload: kind 0 brings what the source gave, 1 the text of
// a failure, and 2 reports an abort, which concerns the whole call and not one read.
napi_value SourceCall::on_answer(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3] = {nullptr, nullptr, nullptr};
    void* data = nullptr;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, &data) != napi_ok || !data) return nullptr;
    auto* call = static_cast<SourceCall*>(data);
    double generation = 0;
    uint32_t kind = 0;
    if (napi_get_value_double(env, argv[0], &generation) != napi_ok || napi_get_value_uint32(env, argv[1], &kind) != napi_ok)
        return nullptr;
    if (kind == 2) {
        call->wake_all(true, false);
        return nullptr;
    }
    if (kind == 1) {
        auto cause = read_text(env, argv[2]);
        call->answer(uint64_t(generation), std::nullopt, cause ? cause.take() : std::string("the read failed"));
        return nullptr;
    }
    // The copy is made before control returns to JavaScript, which may change or detach the array
    // afterwards.
    auto bytes = copy_bytes(env, argv[2]);
    if (!bytes) {
        uint64_t offset = 0;
        {
            // The worker writes offset_, hence the lock; its scope closes before answer takes the
            // mutex itself.
            std::lock_guard lock(call->mutex_);
            offset = call->offset_;
        }
        call->answer(uint64_t(generation), std::nullopt, "read at " + std::to_string(offset) + " gave no Uint8Array");
        return nullptr;
    }
    call->answer(uint64_t(generation), std::move(bytes), {});
    return nullptr;
}

// Stores the first answer to the current read and wakes the worker; null bytes mean that failure
// holds the cause. While read 3 is waiting, an answer numbered 2 is ignored, and so is a second
// answer to read 3.
void SourceCall::answer(uint64_t generation, std::optional<std::vector<uint8_t>> bytes, std::string failure) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || has_answer_) return;  // late: the worker has moved on
    has_answer_ = true;
    bytes_ = std::move(bytes);
    failure_ = std::move(failure);
    answered_.notify_all();
}

uint64_t SourceReads::size() const { return call_->size_; }

// Blocks the worker until the source answers or the call ends, so it must not run on the
// JavaScript thread, which has to deliver the answer. The call holds one request at a time, so
// reads must not overlap.
Outcome<std::vector<uint8_t>> SourceReads::read(uint64_t offset, uint64_t length) {
    SourceCall& call = *call_;
    uint64_t generation = 0;
    {
        std::lock_guard lock(call.mutex_);
        if (call.aborted_ || call.gone_) return operation_failure("The operation was aborted");
        generation = ++call.generation_;
        call.offset_ = offset;
        call.length_ = length;
        call.has_answer_ = false;
        call.bytes_.reset();
    }
    // Posted without the lock: if the environment is gone the request is dropped, and its
    // destructor calls wake_all, which needs the mutex.
    call.environment_->post(std::make_unique<ReadRequest>(call_, generation));
    std::unique_lock lock(call.mutex_);
    // The condition is tested before sleeping, so an answer that arrives between the post and this
    // line is not lost.
    call.answered_.wait(lock, [&] { return call.has_answer_ || call.aborted_ || call.gone_; });
    // An abort or teardown wins even if the bytes have arrived.
    if (call.aborted_ || call.gone_) return operation_failure("The operation was aborted");
    if (!call.bytes_) return operation_failure(read_failure + call.failure_);
    return std::move(*call.bytes_);
}

// If the pool is already gone the task is destroyed without running, whereas submit_to_pool would
// abort the process.
void submit_source_task(std::unique_ptr<Task> task) { submit_capped_to_pool_if_running(std::move(task)); }

}  // namespace melotag::napi
