// The audio properties of an MP4 file, from its first sound track: the codec and its
// configuration in the sample description, the media duration less the edit list's
// priming, and the sample sizes for the bitrate.
#pragma once

#include "engine/core/container.h"
#include "atoms.h"

namespace melotag::engine::mp4 {

// `space` holds the atom `moov`. The file shows a file cut short, whose chunks reach past
// its end, and holds the fragments of a fragmented file, whose "moof" atoms are read.
// A track that is missing or malformed leaves properties absent.
Result<AudioProperties> read_mp4_properties(ByteSource& space, const Atom& moov, ByteSource& file);

}  // namespace melotag::engine::mp4
