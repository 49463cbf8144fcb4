// The imports through which a source call's runs reach the face's reads (source_entry.h).
#include "source_entry.h"

#include <string>

#include "napi/values.h"

// 1 when the face has set up a run for the call that asks, which takes it.
extern "C" __attribute__((import_module("melotag"), import_name("source_run"))) int melotag_source_run();
// The Promise of the face's runs of `entry` (a function of the table).
extern "C" __attribute__((import_module("melotag"), import_name("drive_source"))) napi_value
melotag_drive_source(napi_callback entry, napi_value source, napi_value options, napi_value signal);
// The answer to the run's read number `index`: its byte count, -1 while the face has not
// made it (noted as wanted), -2 when the source's read failed.
extern "C" __attribute__((import_module("melotag"), import_name("source_answer"))) double
melotag_source_answer(uint32_t index, double offset, double length);
// Copies the bytes of answer `index` to `out`.
extern "C" __attribute__((import_module("melotag"), import_name("source_bytes"))) void melotag_source_bytes(uint32_t index,
                                                                                                             uint8_t* out);
// The cause of failed answer `index`, a string.
extern "C" __attribute__((import_module("melotag"), import_name("source_failure"))) napi_value
melotag_source_failure(uint32_t index);

namespace melotag::napi {

namespace {

const char read_failure[] = "Failed to read source: ";

}  // namespace

Outcome<std::vector<uint8_t>> SourceReads::read(uint64_t offset, uint64_t length) {
    const uint32_t index = next_++;
    const double answer = melotag_source_answer(index, static_cast<double>(offset), static_cast<double>(length));
    if (answer == -1) return operation_failure(std::string(read_failure) + "the bytes are still to be read");
    if (answer < 0) {
        auto cause = read_text(env_, melotag_source_failure(index));
        return operation_failure(read_failure + (cause ? cause.take() : std::string("the read failed")));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(answer));
    if (!bytes.empty()) melotag_source_bytes(index, bytes.data());
    return bytes;
}

bool source_run_begins() { return melotag_source_run() != 0; }

std::optional<OperationError> check_signal(napi_env env, napi_value signal) {
    auto type = type_of(env, signal);
    if (!type) return type.take_error();
    if (type.value() == napi_undefined) return std::nullopt;
    auto refused = [&] {
        return expected(env, signal, napi_object_expected, "an AbortSignal").with_suffix(" on options.signal");
    };
    if (type.value() != napi_object) return refused();
    auto aborted = read_property(env, signal, "aborted");
    if (!aborted) return aborted.take_error();
    auto listen = read_property(env, signal, "addEventListener");
    if (!listen) return listen.take_error();
    auto aborted_type = type_of(env, aborted.value().value);
    auto listen_type = type_of(env, listen.value().value);
    if (!aborted_type || !listen_type || aborted_type.value() != napi_boolean || listen_type.value() != napi_function)
        return refused();
    return std::nullopt;
}

napi_value drive_source(napi_env env, napi_callback entry, napi_value source, napi_value options, napi_value signal) {
    return melotag_drive_source(entry, source, options, signal);
}

}  // namespace melotag::napi
