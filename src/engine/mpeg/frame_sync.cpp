#include "frame_sync.h"

#include <algorithm>
#include <array>

namespace melotag::engine {

namespace {

// kbit/s by [row][index]; rows: MPEG-1 layers I, II, III; MPEG-2/2.5 layer I; layers II and III.
constexpr std::array<std::array<uint16_t, 15>, 5> bitrates = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
}};
// Hz by [version bits][index]; version bits 1 are reserved.
constexpr std::array<std::array<uint32_t, 3>, 4> mpeg_rates = {{
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000},
}};
constexpr std::array<uint32_t, 13> adts_rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000, 7350};

constexpr size_t mpeg_header_size = 4, adts_header_size = 7;
// A free-format frame gives no length: its successor is looked for this far on.
constexpr size_t max_free_frame = 4096;

std::optional<FrameHeader> mpeg_frame(ByteView b, size_t at) {
    if (at + mpeg_header_size > b.size() || b[at] != 0xFF || (b[at + 1] & 0xE0) != 0xE0) return std::nullopt;
    const unsigned version = b[at + 1] >> 3 & 3, layer = b[at + 1] >> 1 & 3;
    const unsigned bitrate_index = b[at + 2] >> 4, rate_index = b[at + 2] >> 2 & 3;
    if (version == 1 || layer == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
    FrameHeader h;
    h.type = ContainerType::Mpeg;
    h.mpeg1 = version == 3;
    h.sample_rate = mpeg_rates[version][rate_index];
    h.channels = (b[at + 3] >> 6) == 3 ? 1 : 2;
    const unsigned layer_number = 4 - layer;  // bits 3, 2, 1 are layers I, II, III
    h.version = uint8_t(version);
    h.layer = uint8_t(layer_number);
    const size_t row = h.mpeg1 ? layer_number - 1 : (layer_number == 1 ? 3 : 4);
    h.samples = layer_number == 1 ? 384 : (layer_number == 3 && !h.mpeg1 ? 576 : 1152);
    h.kbps = bitrates[row][bitrate_index];
    const uint32_t padding = b[at + 2] >> 1 & 1;
    const uint64_t bits = uint64_t(h.kbps) * 1000;
    if (layer_number == 1) {
        h.length = uint32_t((12 * bits / h.sample_rate + padding) * 4);
    } else {
        const uint64_t per_sample_bytes = layer_number == 3 && !h.mpeg1 ? 72 : 144;
        h.length = uint32_t(per_sample_bytes * bits / h.sample_rate + padding);
    }
    // Version, layer and rate stay; the channel mode and, in VBR streams, the bitrate change.
    h.stream_bits = uint32_t(b[at + 1] & 0xFE) << 16 | uint32_t(b[at + 2] & 0x0C) << 8 | (h.kbps == 0 ? 1 : 0);
    return h;
}

std::optional<FrameHeader> adts_frame(ByteView b, size_t at) {
    if (at + adts_header_size > b.size() || b[at] != 0xFF || (b[at + 1] & 0xF6) != 0xF0) return std::nullopt;
    const unsigned rate_index = b[at + 2] >> 2 & 0x0F;
    const uint32_t length = (b[at + 3] & 3u) << 11 | uint32_t(b[at + 4]) << 3 | b[at + 5] >> 5;
    const uint32_t header = (b[at + 1] & 1) ? adts_header_size : adts_header_size + 2;  // + CRC
    if (rate_index >= adts_rates.size() || length < header) return std::nullopt;
    FrameHeader h;
    h.type = ContainerType::Aac;
    h.length = length;
    h.sample_rate = adts_rates[rate_index];
    h.channels = uint8_t((b[at + 2] & 1) << 2 | b[at + 3] >> 6);
    h.samples = uint32_t((b[at + 6] & 3) + 1) * 1024;
    h.profile = uint8_t(b[at + 2] >> 6);
    // MPEG version, profile, rate and channel configuration; not the private bit.
    h.stream_bits = uint32_t(b[at + 1] & 0x08) << 16 | uint32_t(b[at + 2] & 0xFD) << 8 | (b[at + 3] & 0xC0);
    return h;
}

bool same_stream(ByteView b, size_t at, const FrameHeader& first) {
    auto next = frame_header(b, at, first.type);
    return next && next->stream_bits == first.stream_bits;
}

// Whether the frame at `at` is followed by the next frame of its stream, or by the end.
Result<bool> followed_by_stream(ByteSource& source, uint64_t at, const FrameHeader& h, uint64_t stream_end) {
    if (h.length == 0) {
        auto bytes = source.read_vec(at, std::min<uint64_t>(stream_end - at, max_free_frame + mpeg_header_size));
        if (!bytes) return bytes.error();
        for (size_t p = mpeg_header_size; p < bytes->size(); ++p) {
            if (is_frame_sync(*bytes, p) && same_stream(*bytes, p, h)) return true;
        }
        return false;
    }
    const uint64_t next = at + h.length;
    if (next == stream_end) return true;
    if (next > stream_end) return false;
    auto bytes = source.read_vec(next, std::min<uint64_t>(stream_end - next, adts_header_size));
    if (!bytes) return bytes.error();
    return same_stream(*bytes, 0, h);
}

}  // namespace

std::optional<FrameHeader> frame_header(ByteView b, size_t at, ContainerType type) {
    return type == ContainerType::Aac ? adts_frame(b, at) : mpeg_frame(b, at);
}

Result<std::optional<StreamStart>> find_stream(ByteSource& source, uint64_t from, uint64_t stream_end,
                                               std::optional<ContainerType> type, size_t allowance) {
    stream_end = std::min(stream_end, source.size());
    const uint64_t available = stream_end > from ? stream_end - from : 0;
    // In windows that double from the junk allowance: the frame is nearly always at the
    // start, and a large allowance read at once would cost a source far away a read of
    // audio it does not need.
    size_t searched = 0;
    for (size_t step = std::min(allowance, junk_allowance); searched < allowance && searched < available; step *= 2) {
        const size_t upto = std::min(allowance, searched + step);
        // A header that starts near the window's end is read whole.
        auto window = source.read_vec(from + searched, std::min<uint64_t>(available - searched, upto - searched + adts_header_size));
        if (!window) return window.error();
        const ByteView b = *window;
        for (size_t at = 0; searched + at < upto && at < b.size(); ++at) {
            if (!is_frame_sync(b, at)) continue;
            auto header = frame_header(b, at, type.value_or(sync_type(b[at + 1])));
            if (!header) continue;
            auto followed = followed_by_stream(source, from + searched + at, *header, stream_end);
            if (!followed) return followed.error();
            if (*followed) return std::optional<StreamStart>{StreamStart{from + searched + at, *header}};
        }
        searched = upto;
    }
    return std::optional<StreamStart>{};
}

Result<AfterTags> find_stream_after_tags(ByteSource& source, uint64_t tags_end, uint64_t stream_end,
                                         std::optional<ContainerType> type) {
    stream_end = std::min(stream_end, source.size());
    AfterTags after;
    uint64_t at = tags_end;
    // The zero run, a block at a time.
    constexpr size_t block = 4096;
    while (at < stream_end && at - tags_end < zero_run_allowance) {
        auto bytes = source.read_vec(at, std::min<uint64_t>(block, stream_end - at));
        if (!bytes) return bytes.error();
        const auto nonzero = std::find_if(bytes->begin(), bytes->end(), [](uint8_t byte) { return byte != 0; });
        at += uint64_t(nonzero - bytes->begin());
        if (nonzero != bytes->end()) break;
    }
    if (at >= stream_end) {
        after.nothing = true;
        return after;
    }
    auto lead = source.read_vec(at, std::min<uint64_t>(stream_end - at, adts_header_size));
    if (!lead) return lead.error();
    if (lead->size() < mpeg_header_size && (*lead)[0] == 0xFF) {
        after.nothing = true;  // the end cuts the first header itself short
        return after;
    }
    if (is_frame_sync(*lead, 0)) {
        const ContainerType direct_type = type.value_or(sync_type((*lead)[1]));
        if (auto header = frame_header(*lead, 0, direct_type)) {
            // Cut short: the frame, or the next frame's header, runs past the end.
            const size_t header_size = direct_type == ContainerType::Aac ? adts_header_size : mpeg_header_size;
            if (header->length && at + header->length + header_size > stream_end && at + header->length != stream_end) {
                after.stream = StreamStart{at, *header};
                return after;
            }
        }
    }
    auto found = find_stream(source, at, stream_end, type, after_tags_allowance);
    if (!found) return found.error();
    after.stream = *found;
    return after;
}

}  // namespace melotag::engine
