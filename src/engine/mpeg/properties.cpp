#include "properties.h"

#include <array>
#include <cstring>

namespace melotag::engine {

namespace {

// Enough of the first frame to hold its header, a VBR header and the encoder's extension.
constexpr size_t first_frame_bytes = 192;
// A frame walk reads the audio in blocks of this size.
constexpr size_t walk_block = 256 * 1024;
// Where a stream without a stored count is probed for a change of bitrate.
constexpr std::array<unsigned, 4> probe_quarters = {0, 1, 2, 3};
constexpr size_t probe_size = 4096;
// The longest frame header: ADTS with its CRC.
constexpr size_t longest_header = 9;

constexpr std::array<const char*, 4> mpeg_versions = {"MPEG-2.5", "", "MPEG-2", "MPEG-1"};
constexpr std::array<const char*, 4> adts_profiles = {"AAC Main", "AAC LC", "AAC SSR", "AAC LTP"};

// A frame of the stream `first` belongs to, at `at`.
std::optional<FrameHeader> next_frame(ByteView b, size_t at, const FrameHeader& first) {
    auto h = frame_header(b, at, first.type);
    if (!h || h->stream_bits != first.stream_bits || h->length == 0) return std::nullopt;
    return h;
}

struct WalkTotals {
    uint64_t frames = 0;
    uint64_t samples = 0;
    uint64_t bytes = 0;  // of the frames counted
};

// Counts the whole frames of the stream of `first` in [begin, end), reading `walk_block`
// bytes at a time. Bytes that are no such frame are stepped over one by one until one is
// found again; a frame cut by the end is left out.
Result<WalkTotals> walk_frames(ByteSource& source, uint64_t begin, uint64_t end, const FrameHeader& first) {
    WalkTotals totals;
    ByteVec block;
    uint64_t block_at = begin;
    uint64_t pos = begin;
    while (pos < end) {
        // A header is read whole: the block is refilled from here when it may not hold one.
        if (pos - block_at + longest_header > block.size() && block_at + block.size() < end) {
            block_at = pos;
            block.resize(size_t(std::min<uint64_t>(walk_block, end - pos)));
            if (auto status = source.read(block_at, block); !status) return status.error();
        }
        const size_t in_block = size_t(pos - block_at);
        const std::optional<FrameHeader> frame = next_frame(block, in_block, first);
        if (!frame) {
            // Lost sync: on to the next byte that can start a header.
            const void* sync = in_block + 1 < block.size()
                                   ? std::memchr(block.data() + in_block + 1, 0xFF, block.size() - in_block - 1)
                                   : nullptr;
            pos = sync ? block_at + uint64_t(static_cast<const uint8_t*>(sync) - block.data()) : std::max(pos + 1, block_at + block.size());
            continue;
        }
        if (frame->length > end - pos) break;
        ++totals.frames;
        totals.samples += frame->samples;
        totals.bytes += frame->length;
        pos += frame->length;
    }
    return totals;
}

// What a Xing/Info or VBRI header in the first frame stores.
struct StoredCount {
    uint32_t frames = 0;
    std::optional<uint32_t> bytes;  // of the stream, this frame included
    uint32_t delay = 0, padding = 0;  // the encoder's, from its extension of the Xing header
    bool constant = false;  // "Info": every frame has the first one's bitrate
};

bool has_encoder_extension(ByteView b, size_t at) {
    return has_at(b, at, "LAME") || has_at(b, at, "Lavf") || has_at(b, at, "Lavc");
}

std::optional<StoredCount> stored_count(ByteView b, const FrameHeader& h) {
    if (h.layer != 3) return std::nullopt;
    const bool mono = h.channels == 1;
    const size_t xing = 4 + (h.mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if ((has_at(b, xing, "Xing") || has_at(b, xing, "Info")) && xing + 8 <= b.size()) {
        const uint32_t flags = be32(b.data() + xing + 4);
        size_t field = xing + 8;
        StoredCount count;
        count.constant = has_at(b, xing, "Info");
        if (!(flags & 1) || field + 4 > b.size()) return std::nullopt;
        count.frames = be32(b.data() + field);
        field += 4;
        if (flags & 2) {
            if (field + 4 > b.size()) return count;
            count.bytes = be32(b.data() + field);
            field += 4;
        }
        field += (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        // The extension: a nine-byte encoder name, then twelve bytes before the delay and
        // padding, twelve bits each.
        if (field + 24 <= b.size() && has_encoder_extension(b, field)) {
            const uint8_t* d = b.data() + field + 21;
            count.delay = uint32_t(d[0]) << 4 | d[1] >> 4;
            count.padding = uint32_t(d[1] & 0x0F) << 8 | d[2];
        }
        return count;
    }
    const size_t vbri = 4 + 32;
    if (has_at(b, vbri, "VBRI") && vbri + 18 <= b.size())
        return StoredCount{be32(b.data() + vbri + 14), be32(b.data() + vbri + 10), 0, 0, false};
    return std::nullopt;
}

// Whether every frame in a few windows across the stream (its start included) has the
// first frame's bitrate. A window's frames start at the first header there that is
// followed by another of the same stream, and follow one another to the window's end.
Result<bool> looks_constant(ByteSource& source, uint64_t begin, uint64_t end, const FrameHeader& first) {
    for (unsigned quarter : probe_quarters) {
        const uint64_t at = begin + (end - begin) / 4 * quarter;
        auto window = source.read_vec(at, std::min<uint64_t>(probe_size, end - at));
        if (!window) return window.error();
        const ByteView b = *window;
        size_t i = 0, frames = 0;
        for (; i < b.size(); ++i) {
            auto frame = next_frame(b, i, first);
            if (frame && frame->length < b.size() - i && next_frame(b, i + frame->length, first)) break;
        }
        for (std::optional<FrameHeader> frame; i < b.size() && (frame = next_frame(b, i, first)); i += frame->length) {
            if (frame->kbps != first.kbps) return false;
            ++frames;
        }
        if (frames == 0) return false;
    }
    return true;
}

Result<AudioProperties> mpeg_properties(ByteSource& source, const StreamStart& start, uint64_t end) {
    const FrameHeader& h = start.header;
    AudioProperties p;
    p.sample_rate = h.sample_rate;
    p.channels = h.channels;
    p.codec = std::string(mpeg_versions[h.version]) + " Layer " + char('0' + h.layer);
    p.lossless = false;
    const uint64_t stream_bytes = end - start.offset;
    const auto count_walked = [&](const WalkTotals& totals, bool estimated, uint32_t delay) {
        if (totals.samples <= delay) return;  // nothing left to count
        set_sample_count(p, totals.samples - delay, estimated);
        set_bitrate(p, totals.bytes);
    };
    // The VBR header belongs to the first frame: nothing after it is read as part of it.
    const uint64_t frame_bytes = h.length ? std::min<uint64_t>(h.length, first_frame_bytes) : first_frame_bytes;
    auto window = source.read_vec(start.offset, std::min<uint64_t>(stream_bytes, frame_bytes));
    if (!window) return window.error();
    if (auto count = stored_count(*window, h)) {
        // The frame holding the count is no audio: a decoder skips it.
        const uint64_t header_frame = std::min<uint64_t>(h.length, stream_bytes);
        const uint64_t samples = uint64_t(count->frames) * h.samples;
        // A stream shorter than its frames could be at the lowest bitrate lost its end:
        // what is left is counted. One shorter than its stored size may have too, or its
        // encoder counted the tag it wrote in front into that size: the frames present
        // tell, and where they fall short of the stored count, they are the length.
        const uint64_t lowest_kbps = h.mpeg1 || h.layer == 1 ? 32 : 8;
        const uint64_t shortest = h.samples / 8 * lowest_kbps * 1000 / h.sample_rate;
        const bool cut = uint64_t(count->frames) * shortest > stream_bytes;
        // So may a constant stream shorter than its frames at the first one's length (less
        // the padding byte some of them lack).
        const bool short_of_size = (count->bytes && *count->bytes > stream_bytes) ||
                                   (count->constant && uint64_t(count->frames) * (h.length ? h.length - 1 : 0) > stream_bytes);
        if ((cut || short_of_size) && h.length) {
            auto totals = walk_frames(source, start.offset + header_frame, end, h);
            if (!totals) return totals.error();
            if (cut || totals->frames < count->frames) {
                count_walked(*totals, true, count->delay);
                return p;
            }
        }
        const uint64_t trimmed = count->delay + count->padding;
        set_sample_count(p, samples > trimmed ? samples - trimmed : samples);
        set_bitrate(p, stream_bytes - header_frame);
        return p;
    }
    if (!h.kbps) return p;  // free format: no frame length to count by
    auto constant = looks_constant(source, start.offset, end, h);
    if (!constant) return constant.error();
    if (*constant) {
        // Whole frames in the audio at the first frame's bitrate.
        const uint64_t bits_per_frame = uint64_t(h.kbps) * 1000 * h.samples;
        const uint64_t frames = (stream_bytes * 8 * h.sample_rate + bits_per_frame / 2) / bits_per_frame;
        set_sample_count(p, frames * h.samples);
        set_bitrate(p, stream_bytes);
        return p;
    }
    auto totals = walk_frames(source, start.offset, end, h);
    if (!totals) return totals.error();
    count_walked(*totals, false, 0);
    return p;
}

Result<AudioProperties> adts_properties(ByteSource& source, const StreamStart& start, uint64_t end) {
    const FrameHeader& h = start.header;
    AudioProperties p;
    p.sample_rate = h.sample_rate;
    p.channels = h.channels;
    // SBR (HE-AAC) only shows in the decoded payload; the header gives the core profile.
    p.codec = adts_profiles[h.profile & 3];
    p.lossless = false;
    auto totals = walk_frames(source, start.offset, end, h);
    if (!totals) return totals.error();
    if (totals->samples == 0) return p;
    set_sample_count(p, totals->samples);
    set_bitrate(p, totals->bytes);
    return p;
}

}  // namespace

Result<AudioProperties> read_stream_properties(ByteSource& source, const StreamStart& first, uint64_t end) {
    end = std::min(end, source.size());
    if (first.offset >= end) return AudioProperties{};
    if (first.header.type == ContainerType::Aac) return adts_properties(source, first, end);
    return mpeg_properties(source, first, end);
}

}  // namespace melotag::engine
