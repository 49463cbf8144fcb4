// Absolute file offsets held in MP4 atoms: when "moov" changes size, every byte after it
// moves, and so must the offsets that point there.
#pragma once

#include <vector>

#include "atoms.h"

namespace melotag::engine::mp4 {

struct OffsetShift {
    uint64_t from = 0;  // offsets at or past this point move
    int64_t delta = 0;

    bool moves(uint64_t offset) const { return offset >= from; }
    uint64_t apply(uint64_t offset) const { return moves(offset) ? offset + uint64_t(delta) : offset; }
};

// Shifts every "stco" and "co64" entry of the tracks in `moov` (the bytes of one whole
// moov atom). Fails on a table larger than its atom or an entry that leaves 32 bits;
// `moov` is then partly changed and must be dropped.
Status shift_chunk_offsets(ByteVec& moov, OffsetShift shift);

// Whether `shift` would carry an entry of a 32-bit table ("stco") of `moov` past 2^32.
Result<bool> chunk_offsets_overflow(const ByteVec& moov, OffsetShift shift);

// `moov` with every "stco" rewritten as a "co64" of the same offsets, and the atoms that
// hold one (trak, mdia, minf, stbl, moov itself) grown by its four more bytes an entry;
// every other byte kept.
Result<ByteVec> widen_chunk_offsets(const ByteVec& moov);

// One offset to overwrite in place after the move: `value` as `width` (4 or 8) bytes.
struct OffsetPatch {
    uint64_t position = 0;
    uint64_t value = 0;
    uint8_t width = 8;
};

// The offsets of fragmented files among the top-level atoms from `begin` to the end:
// "tfhd" base data offsets and "tfra" fragment offsets. Positions are those after the
// move, which shifts everything from `begin` on by `shift.delta`.
Result<std::vector<OffsetPatch>> fragment_offset_patches(ByteSource& file, uint64_t begin, OffsetShift shift);

Status apply_offset_patches(ByteTarget& file, const std::vector<OffsetPatch>& patches);

}  // namespace melotag::engine::mp4
