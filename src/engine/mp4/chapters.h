// MP4 chapters in their two forms: a QuickTime text track that a track names in its
// "tref/chap" (one sample per chapter: its time, its duration and its title), and the
// Nero "chpl" atom in moov/udta (starts in 100 ns units and titles of at most 255 bytes).
#pragma once

#include <optional>

#include "engine/core/chapters.h"
#include "atoms.h"

namespace melotag::engine::mp4 {

// The chapters of the moov atom `moov` in `space`: the QuickTime track's, else the
// "chpl" atom's, else nullopt. `file` holds the track's samples. A chapter track that
// cannot be read leaves the Nero form to be read.
Result<std::optional<ChapterList>> read_chapters(ByteSource& space, const Atom& moov, ByteSource& file);

// A moov atom with its chapters replaced, and what the file needs beside it.
struct ChapterRewrite {
    ByteVec moov;  // the whole new moov atom
    // The new text track's samples, for a new "mdat" at the end of the file (or in place of
    // `reclaimed`); empty when there is no chapter track. Its chunk offset is still 0:
    // set_chapter_chunk_offset puts it right once the place is known.
    ByteVec samples;
    uint32_t track_id = 0;
    // The last top-level "mdat" when it held nothing but the old chapter track's samples:
    // the new samples take its place instead of adding a second one.
    std::optional<Atom> reclaimed;
};

// Takes out the chapter track (and every reference to it) and "chpl", then adds the forms
// `change` asks for. `moov_bytes` is the whole moov atom of `file`.
// Refused: a fragmented file or one without a sound track, for the track form.
Result<ChapterRewrite> rewrite_chapters(ByteSource& file, ByteView moov_bytes, const ChapterChange& change);

// Sets the single chunk offset of the track `track_id` in the whole moov atom `moov`.
Status set_chapter_chunk_offset(ByteVec& moov, uint32_t track_id, uint64_t offset);

// The "mdat" atom that holds the samples.
ByteVec chapter_media_atom(ByteView samples);

}  // namespace melotag::engine::mp4
