// The build's own functions beside the export table: readTagsFromSlices(size),
// readCoverImageFromSlices(size) and readMetadataFromSlices(size, options), the reads
// through the bytes the face holds (wasm/instance.mjs, HeldBytes).
#pragma once

#include <array>

#include "napi/export_table.h"

namespace melotag {

extern const std::array<napi::ExportEntry, 3> slice_reads_entries;

}  // namespace melotag
