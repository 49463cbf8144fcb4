// The stream headers of Monkey's Audio, Musepack (SV7 and SV8) and WavPack: checked far
// enough that data of another kind fails, and read for the audio properties.
#pragma once

#include "container.h"

namespace melotag::engine {

struct StreamHeader {
    AudioProperties properties;
    uint64_t end = 0;  // the first byte after the header: no trailing tag reaches below it
};

// `offset` is where the stream starts (after a leading ID3v2 tag).
Result<StreamHeader> read_stream_header(ByteSource& source, ContainerType type, uint64_t offset);

}  // namespace melotag::engine
