// The functions the module defines on every environment's exports object, in order.
// The export layer provides the table; registration only walks it.
#pragma once

#include <node_api.h>

#include <span>

namespace melotag::napi {

struct ExportEntry {
    const char* js_name;        // NUL-terminated; also the function's `name`
    const char* internal_name;  // shown only when the function cannot be created
    napi_callback entry;
};

std::span<const ExportEntry> export_table();

}  // namespace melotag::napi
