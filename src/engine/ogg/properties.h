// The audio properties of an Ogg Vorbis, Opus, Speex or FLAC stream: rate and channels from
// the identification header, the length from granule positions (the first audio page's
// and the last page's, found by reading back from the end of the file).
#pragma once

#include <vector>

#include "engine/core/container.h"
#include "pages.h"

namespace melotag::engine {

// Where the header reading stopped: the pages of the stream read so far, in order, fed to
// the assembler, which holds their packets (the identification header first); the next
// page starts at `next_page`. The reading goes on from there, into both.
struct OggStreamStart {
    std::vector<OggPage>* pages = nullptr;
    PacketAssembler* assembler = nullptr;
    uint64_t next_page = 0;
};

// Never fails: what cannot be read stays absent. The headers are no more needed after it.
AudioProperties read_ogg_properties(ByteSource& source, ContainerType type, const OggStreamStart& start);

}  // namespace melotag::engine
