// The WebAssembly build's registration: the JavaScript face calls this once per instance
// with its exports object, and every function of the export table is defined on it as
// the native module defines them, then the build's own slice readers.
#include <node_api.h>

#include <cstring>

#include "napi/export_table.h"
#include "napi/operation_error.h"
#include "slice_reads.h"

namespace {

bool define(napi_env env, napi_value exports, const melotag::napi::ExportEntry& entry) {
    using namespace melotag::napi;
    napi_value function = nullptr;
    napi_status status = napi_create_function(env, entry.js_name, std::strlen(entry.js_name), entry.entry, nullptr, &function);
    if (status == napi_ok) status = napi_set_named_property(env, exports, entry.js_name, function);
    if (status == napi_ok) return true;
    raise(env, status_error(status, std::string("Failed to register function `") + entry.internal_name + "`"));
    return false;
}

}  // namespace

extern "C" __attribute__((export_name("melotag_register"))) napi_value melotag_register(napi_env env, napi_value exports) {
    for (const melotag::napi::ExportEntry& entry : melotag::napi::export_table())
        if (!define(env, exports, entry)) return nullptr;
    for (const melotag::napi::ExportEntry& entry : melotag::slice_reads_entries)
        if (!define(env, exports, entry)) return nullptr;
    return exports;
}
