// The chunk structure shared by WAV (RIFF, little-endian sizes) and AIFF (FORM,
// big-endian sizes): a 12-byte container header, then chunks of id, size, data and a
// pad byte after odd-sized data. RF64 and BW64 (WAV past 4 GiB) are RIFF whose first chunk,
// "ds64", holds the 64-bit sizes of the container and the data chunk (and of any other chunk
// in its table) that stand as 0xFFFFFFFF in their own headers.
#pragma once

#include <string>
#include <vector>

#include "engine/core/container.h"

namespace melotag::engine {

constexpr size_t iff_header_size = 12, chunk_header_size = 8;

struct IffChunk {
    std::string id;       // four characters
    uint64_t offset = 0;  // the chunk header
    uint64_t size = 0;    // the data, without a pad byte
    uint64_t end = 0;     // after the data and its pad byte, where the file holds one
    uint64_t data_offset() const { return offset + chunk_header_size; }
};

struct IffLayout {
    bool big_endian = false;
    // The container's end: its declared size, bounded by the file. Bytes after it are
    // no part of the container and stay where they are.
    uint64_t end = 0;
    // Where the last whole chunk ends: fewer bytes than a chunk header may follow.
    uint64_t chunks_end = 0;
    // The last chunk has odd size and the container ends before its pad byte.
    bool pad_missing = false;
    // The audio chunk's declared size ran past the end (a streamed or unfinished recording,
    // a copy cut short): it is taken to run to the end, and a write stores the true sizes.
    bool audio_cut = false;
    // RF64, BW64: the container's and the data chunk's sizes live in the ds64 chunk.
    bool ds64 = false;
    std::vector<IffChunk> chunks;
};

// Where the ds64 chunk's container size and data size stand (64-bit, little-endian).
constexpr uint64_t ds64_container_size_at = iff_header_size + chunk_header_size, ds64_data_size_at = ds64_container_size_at + 8;
// A size field that says its chunk's size is in ds64.
constexpr uint32_t ds64_size_marker = 0xFFFFFFFF;

// Walks every chunk of a WAV or AIFF file, each size checked against the container.
Result<IffLayout> walk_iff(ByteSource& source, ContainerType type);

inline uint32_t iff_size(const IffLayout& layout, const uint8_t* p) { return layout.big_endian ? be32(p) : le32(p); }
inline void put_iff_size(const IffLayout& layout, ByteVec& out, uint32_t size) {
    layout.big_endian ? put_be32(out, size) : put_le32(out, size);
}

}  // namespace melotag::engine
