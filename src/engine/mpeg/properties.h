// The audio properties of MPEG audio and ADTS AAC streams: the first frame's header, the
// frame count a VBR header stores, and, where nothing is stored, a walk over the frames.
#pragma once

#include "engine/core/container.h"
#include "frame_sync.h"

namespace melotag::engine {

// Properties of the stream that starts at `first` and ends at `end` (where its trailing
// tags start, or the file's end).
Result<AudioProperties> read_stream_properties(ByteSource& source, const StreamStart& first, uint64_t end);

}  // namespace melotag::engine
