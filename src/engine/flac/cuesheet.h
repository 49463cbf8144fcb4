// The FLAC CUESHEET block as chapters: each track's start (read only, times alone).
#pragma once

#include <optional>

#include "engine/core/chapters.h"

namespace melotag::engine {

// One chapter per track but the lead-out, in samples at `sample_rate`; the track number
// is the id. Nullopt when the block is cut short or holds no track.
std::optional<ChapterList> read_flac_cuesheet(ByteView body, uint32_t sample_rate);

}  // namespace melotag::engine
