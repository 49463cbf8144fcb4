// The ceiling of any asynchronous tag add-on: per call, the least tag read (the recorded
// ranges of the file, read with open, pread and close) run on the binding's own worker
// pool through its own call bridge, settling the Promise with undefined. `load` takes
// the regions file once, before the timing starts.
#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "napi/call_bridge.h"
#include "napi/export_table.h"
#include "napi/values.h"
#include "region_table.h"

namespace {

using melotag::napi::Outcome;

struct Nothing {};

// Filled once by `load` on the JavaScript thread before any `read` is made.
std::shared_ptr<const std::unordered_map<std::string, floor_bench::FileRegions>> table;

Outcome<std::string> path_argument(napi_env env, napi_value value) { return melotag::napi::read_text(env, value); }
Outcome<napi_value> none_value(napi_env env, Nothing&&) { return melotag::napi::make_undefined(env); }

Outcome<Nothing> read_least(std::string path) {
    thread_local std::vector<uint8_t> buffer;
    auto known = table;
    auto it = known ? known->find(path) : decltype(known->end()){};
    if (!known || it == known->end()) return melotag::napi::operation_failure("not in the regions file");
    if (floor_bench::read_regions(it->second, buffer) < 0) return melotag::napi::operation_failure("read failed");
    return Nothing{};
}

napi_value load(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    auto file = argc == 1 ? melotag::napi::read_text(env, argv[0]) : Outcome<std::string>(melotag::napi::operation_failure("path expected"));
    if (!file) {
        melotag::napi::raise(env, file.error());
        return nullptr;
    }
    auto fresh = std::make_shared<std::unordered_map<std::string, floor_bench::FileRegions>>();
    for (auto& entry : floor_bench::load_regions(file.value())) fresh->emplace(entry.path, std::move(entry));
    table = fresh;
    napi_value count = nullptr;
    napi_create_uint32(env, static_cast<uint32_t>(fresh->size()), &count);
    return count;
}

constexpr char read_failed[] = "Failed to read audio file: ";

constexpr std::array<melotag::napi::ExportEntry, 2> entries = {{
    {"load", "load", load},
    {"read", "read", melotag::napi::call_entry<read_failed, read_least, none_value, path_argument>},
}};

}  // namespace

namespace melotag::napi {
std::span<const ExportEntry> export_table() { return entries; }
}  // namespace melotag::napi
