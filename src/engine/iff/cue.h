// WAV cue points as chapters (read only): the "cue " chunk's points, titled by the labels
// of a LIST chunk of type "adtl" ("labl"), with an end where a labelled text ("ltxt") gives
// the point a length.
#pragma once

#include <optional>

#include "engine/core/chapters.h"

namespace melotag::engine {

// In samples at `sample_rate`, by start; `adtl` is the LIST chunk's data (empty when the
// file has none). Nullopt when the chunk holds no whole point.
std::optional<ChapterList> read_wav_cue(ByteView cue, ByteView adtl, uint32_t sample_rate);

}  // namespace melotag::engine
