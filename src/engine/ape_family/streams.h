// The stream headers of Monkey's Audio, Musepack (SV7 and SV8) and WavPack: checked far
// enough that data of another kind fails, and read for the audio properties.
#pragma once

#include "engine/core/container.h"

namespace melotag::engine {

struct StreamHeader {
    AudioProperties properties;
    uint64_t end = 0;  // the first byte after the header: no trailing tag reaches below it
    // The stream's length in bytes as its header gives it (Monkey's Audio), else 0.
    uint64_t declared_bytes = 0;
    // Where the audio frames lie in the stream, where it says (frames_end 0: to its end).
    uint64_t frames_offset = 0, frames_end = 0;
    // Samples per stream byte in the first block, to estimate an unknown count (WavPack).
    double samples_per_byte = 0;
};

// Once the stream's bytes are known: the sample count cut down to a stream shorter than
// its header says (an estimate), or estimated where the header gives none; the bitrate.
void finish_stream_properties(StreamHeader& header, uint64_t stream_bytes);

// `offset` is where the stream starts (after a leading ID3v2 tag).
Result<StreamHeader> read_stream_header(ByteSource& source, ContainerType type, uint64_t offset);

}  // namespace melotag::engine
