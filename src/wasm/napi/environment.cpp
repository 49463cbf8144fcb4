#include "environment.h"

#include <utility>
#include <vector>

namespace melotag::napi {

namespace {

bool exception_pending(napi_env env) {
    bool pending = false;
    return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

// By the source's address; an instance serves one environment.
std::vector<std::pair<const char*, napi_ref>>& compiled() {
    static std::vector<std::pair<const char*, napi_ref>> functions;
    return functions;
}

}  // namespace

napi_value Environment::compiled_function(napi_env env, std::string_view source) {
    napi_value function = nullptr;
    for (const auto& [text, reference] : compiled())
        if (text == source.data()) return napi_get_reference_value(env, reference, &function) == napi_ok ? function : nullptr;
    napi_value script = nullptr;
    napi_ref reference = nullptr;
    if (napi_create_string_utf8(env, source.data(), source.size(), &script) != napi_ok ||
        napi_run_script(env, script, &function) != napi_ok || napi_create_reference(env, function, 1, &reference) != napi_ok) {
        if (exception_pending(env)) {
            napi_value ignored = nullptr;
            napi_get_and_clear_last_exception(env, &ignored);
        }
        return nullptr;
    }
    compiled().emplace_back(source.data(), reference);
    return function;
}

}  // namespace melotag::napi
