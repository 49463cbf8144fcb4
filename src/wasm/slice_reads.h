// The build's own function beside the export table: readMetadataFromSlices(size, options),
// the record of a Blob read by slices (wasm/index.mjs, readMetadataFromBlob).
#pragma once

#include "napi/export_table.h"

namespace melotag {

extern const napi::ExportEntry slice_reads_entry;

}  // namespace melotag
