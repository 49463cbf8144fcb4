// The tags at the end of MPEG, Monkey's Audio, Musepack and WavPack files: an APE tag,
// then an ID3v1 tag, both optional.
#pragma once

#include <optional>

#include "engine/core/stream.h"

namespace melotag::engine {

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t end() const { return offset + length; }
};

struct TrailingTags {
    std::optional<ByteRange> ape;     // header (if any), items and footer
    std::optional<ByteRange> id3v1;   // the last 128 bytes
    uint64_t audio_end = 0;           // where the first trailing tag starts, or the file size
};

// `floor` is where the audio starts: no trailing tag may reach below it.
Result<TrailingTags> locate_trailing_tags(ByteSource& source, uint64_t floor);

}  // namespace melotag::engine
