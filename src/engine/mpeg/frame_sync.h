// MPEG audio and ADTS AAC frames: what a frame header says, and where a stream starts.
// Shared by detection and the MPEG/AAC parser, so both agree on the first frame.
#pragma once

#include <optional>

#include "engine/core/bytes.h"
#include "engine/core/container.h"

namespace melotag::engine {

// The most unrecognised bytes searched through for a stream's first frame.
constexpr size_t junk_allowance = 1024;
// After leading ID3v2 tags: the zero bytes of padding a tag's size leaves out are passed
// over up to this many, then this much more is searched (taggers and encoders leave more
// behind a tag than before a bare stream).
constexpr size_t zero_run_allowance = 1 << 20;
constexpr size_t after_tags_allowance = 64 * 1024;

// A second sync byte whose bits 4, 2 and 1 read 1, 0, 0 (layer 0) is ADTS AAC.
inline ContainerType sync_type(uint8_t second) {
    return (second & 0x16) == 0x10 ? ContainerType::Aac : ContainerType::Mpeg;
}

inline bool is_frame_sync(ByteView b, size_t at) { return at + 1 < b.size() && b[at] == 0xFF && b[at + 1] >= 0xE0; }

struct FrameHeader {
    ContainerType type = ContainerType::Mpeg;
    uint32_t length = 0;       // the whole frame, header included; 0 for MPEG free format
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint32_t samples = 0;      // per channel, in this frame
    uint32_t kbps = 0;         // MPEG only; 0 for free format
    bool mpeg1 = false;        // MPEG: where a VBR header sits in the first frame
    uint8_t version = 0;       // MPEG: the version bits (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1)
    uint8_t layer = 0;         // MPEG: 1 to 3
    uint8_t profile = 0;       // ADTS: the profile field (0 Main, 1 LC, 2 SSR, 3 LTP)
    uint32_t stream_bits = 0;  // the header fields every frame of one stream shares
};

// The header at `at` when a valid one of `type` stands there: the sync, and no reserved
// version, layer, bitrate or rate index (ADTS: a known rate and a length that holds the header).
std::optional<FrameHeader> frame_header(ByteView b, size_t at, ContainerType type);

struct StreamStart {
    uint64_t offset = 0;
    FrameHeader header;
};

// The first frame that starts within `allowance` bytes after `from` whose header is
// valid and is followed, at the frame's computed length, by the next valid header of the
// same stream or by `stream_end` (the end of the file, or where its trailing tags start).
// A lone sync pattern in other data is no stream. Without `type`, the sync's bits decide.
Result<std::optional<StreamStart>> find_stream(ByteSource& source, uint64_t from, uint64_t stream_end,
                                               std::optional<ContainerType> type, size_t allowance = junk_allowance);

// What follows leading ID3v2 tags that end at `tags_end`: past their zero padding, nothing
// up to `stream_end` (a file that is a tag alone), or a stream. A frame standing directly
// there is taken even when the end cuts it (or its successor's header) short, as in a
// download cut off after the tag; one found by searching further needs its successor.
struct AfterTags {
    bool nothing = false;
    std::optional<StreamStart> stream;
};
Result<AfterTags> find_stream_after_tags(ByteSource& source, uint64_t tags_end, uint64_t stream_end,
                                         std::optional<ContainerType> type);

}  // namespace melotag::engine
