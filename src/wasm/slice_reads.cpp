// The Buffer-form reads through the caller's Uint8Array where the face holds it, so that
// only the regions they parse are copied into the instance, not the file.
#include <node_api.h>

#include <cmath>

#include "lib/js_metadata.h"
#include "lib/js_records.h"
#include "napi/call_bridge.h"
#include "napi/export_table.h"
#include "napi/values.h"
#include "slice_reads.h"

// Copies `length` bytes at `offset` to `out`: 1, or 0 where the face holds no bytes.
extern "C" __attribute__((import_module("melotag"), import_name("read_slice"))) int melotag_read_slice(double offset,
                                                                                                          uint8_t* out,
                                                                                                          size_t length);

namespace melotag {

namespace {

class SliceSource final : public engine::ByteSource {
public:
    explicit SliceSource(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    engine::Status read(uint64_t offset, std::span<uint8_t> out) override {
        if (!contains(offset, out.size())) return engine::parse_error("Reading: Expected a tag, found invalid data");
        if (out.empty() || melotag_read_slice(static_cast<double>(offset), out.data(), out.size())) return engine::ok();
        return engine::parse_error("Reading: the bytes are not held");
    }

private:
    uint64_t size_;
};

// The size of the caller's bytes, which the face reads from them.
napi::Outcome<uint64_t> size_argument(napi_env env, napi_value value) {
    double size = 0;
    if (napi_status s = napi_get_value_double(env, value, &size); s != napi_ok || !(size >= 0) || size != std::floor(size))
        return napi::status_error(napi_number_expected, "Expected the size of the bytes");
    return static_cast<uint64_t>(size);
}

napi::Outcome<ReadOptions> options_argument(napi_env env, napi_value value) { return read_read_options(env, value); }

template <class T>
napi::Outcome<T> settled(Result<T>&& result) {
    if (!result) return napi::operation_failure(result.error().text);
    return std::move(result.value());
}

napi::Outcome<TagRecord> run_read_tags_from_slices(uint64_t size) {
    SliceSource source(size);
    return settled(read_tags_through(source));
}
napi::Outcome<std::optional<ByteVec>> run_read_cover_image_from_slices(uint64_t size) {
    SliceSource source(size);
    return settled(read_cover_image_through(source));
}
napi::Outcome<MetadataRecord> run_read_metadata_from_slices(uint64_t size, ReadOptions options) {
    SliceSource source(size);
    return settled(read_metadata_through(source, options));
}

napi::Outcome<napi_value> tags_value(napi_env env, TagRecord&& record) { return make_tags_object(env, std::move(record)); }
napi::Outcome<napi_value> optional_bytes_value(napi_env env, std::optional<ByteVec>&& bytes) {
    if (!bytes) return napi::make_null(env);
    return napi::make_result_buffer(env, std::move(*bytes));
}
napi::Outcome<napi_value> metadata_value(napi_env env, MetadataRecord&& record) {
    return make_metadata_object(env, std::move(record));
}

constexpr char read_failed[] = "Failed to read audio file: ";

}  // namespace

const std::array<napi::ExportEntry, 3> slice_reads_entries = {{
    {"readTagsFromSlices", "read_tags_from_slices",
     napi::call_entry<read_failed, run_read_tags_from_slices, tags_value, size_argument>},
    {"readCoverImageFromSlices", "read_cover_image_from_slices",
     napi::call_entry<read_failed, run_read_cover_image_from_slices, optional_bytes_value, size_argument>},
    {"readMetadataFromSlices", "read_metadata_from_slices",
     napi::call_entry<read_failed, run_read_metadata_from_slices, metadata_value, size_argument, options_argument>},
}};

}  // namespace melotag
