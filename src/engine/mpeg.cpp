// MPEG audio and ADTS AAC streams: an optional ID3v2 tag in front, then frames, then
// optional APE and ID3v1 tags at the end. Only the ID3v2 tag is ever rewritten.
#include <array>

#include "ape_tag.h"
#include "container.h"
#include "id3v1.h"
#include "id3v2.h"
#include "trailing_tags.h"

namespace melotag::engine {

namespace {

constexpr size_t junk_allowance = 1024;
// Enough past the junk allowance to hold a first frame's header and its VBR header.
constexpr size_t window_extra = 192;
constexpr size_t max_leading_tags = 16;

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

struct FirstFrame {
    size_t offset = 0;  // in the window
    AudioProperties properties;
};

bool mpeg_sync(ByteView b, size_t at) { return at + 4 <= b.size() && b[at] == 0xFF && (b[at + 1] & 0xE0) == 0xE0; }

// A frame count from a Xing/Info or VBRI header in the first frame, when there is one.
std::optional<uint32_t> vbr_frames(ByteView b, size_t at, bool mpeg1, bool mono) {
    const size_t xing = at + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if ((has_at(b, xing, "Xing") || has_at(b, xing, "Info")) && xing + 12 <= b.size() && (be32(b.data() + xing + 4) & 1))
        return be32(b.data() + xing + 8);
    const size_t vbri = at + 36;
    if (has_at(b, vbri, "VBRI") && vbri + 18 <= b.size()) return be32(b.data() + vbri + 14);
    return std::nullopt;
}

std::optional<AudioProperties> mpeg_header(ByteView b, size_t at, uint64_t stream_bytes) {
    if (!mpeg_sync(b, at)) return std::nullopt;
    const unsigned version = b[at + 1] >> 3 & 3, layer = b[at + 1] >> 1 & 3;
    const unsigned bitrate_index = b[at + 2] >> 4, rate_index = b[at + 2] >> 2 & 3;
    if (version == 1 || layer == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
    const bool mpeg1 = version == 3, mono = (b[at + 3] >> 6) == 3;
    AudioProperties p;
    p.sample_rate = mpeg_rates[version][rate_index];
    p.channels = mono ? 1 : 2;
    const unsigned layer_number = 4 - layer;  // bits 3, 2, 1 are layers I, II, III
    const size_t row = mpeg1 ? layer_number - 1 : (layer_number == 1 ? 3 : 4);
    const uint32_t samples = layer_number == 1 ? 384 : (layer_number == 3 && !mpeg1 ? 576 : 1152);
    if (auto frames = vbr_frames(b, at, mpeg1, mono)) {
        p.duration_ms = uint64_t(*frames) * samples * 1000 / p.sample_rate;
    } else if (const uint32_t kbps = bitrates[row][bitrate_index]; kbps != 0) {
        p.duration_ms = stream_bytes * 8 / kbps;
    }
    return p;
}

std::optional<AudioProperties> adts_header(ByteView b, size_t at, uint64_t stream_bytes) {
    if (at + 7 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xF6) != 0xF0) return std::nullopt;
    const unsigned rate_index = b[at + 2] >> 2 & 0x0F;
    const unsigned frame_length = (b[at + 3] & 3u) << 11 | unsigned(b[at + 4]) << 3 | b[at + 5] >> 5;
    if (rate_index >= adts_rates.size() || frame_length < 7) return std::nullopt;
    AudioProperties p;
    p.sample_rate = adts_rates[rate_index];
    p.channels = uint8_t((b[at + 2] & 1) << 2 | b[at + 3] >> 6);
    const uint64_t samples = uint64_t((b[at + 6] & 3) + 1) * 1024;
    p.duration_ms = stream_bytes / frame_length * samples * 1000 / p.sample_rate;
    return p;
}

// The first valid frame header within the junk allowance after `from`.
Result<std::optional<FirstFrame>> find_first_frame(ByteSource& source, uint64_t from, uint64_t stream_end,
                                                   ContainerType type) {
    const uint64_t available = stream_end > from ? stream_end - from : 0;
    auto window = source.read_vec(from, std::min<uint64_t>(available, junk_allowance + window_extra));
    if (!window) return window.error();
    const ByteView b = *window;
    for (size_t at = 0; at < junk_allowance && at < b.size(); ++at) {
        const uint64_t stream_bytes = available - at;
        auto p = type == ContainerType::Aac ? adts_header(b, at, stream_bytes) : mpeg_header(b, at, stream_bytes);
        if (p) return std::optional<FirstFrame>{FirstFrame{at, *p}};
    }
    return std::optional<FirstFrame>{};
}

Error writing(ContainerType type, const Error& e) {
    if (e.kind == ErrorKind::Io) return e;
    return write_error(std::string(short_name(type)) + ": " + e.text);
}

}  // namespace

Result<ParsedFile> parse_mpeg(ByteSource& source, ContainerType type) {
    ParsedFile file;
    file.container = type;
    uint64_t audio_start = 0;
    // Some files carry more than one tag in front; the first is the one read and written.
    for (size_t n = 0; n < max_leading_tags; ++n) {
        auto size = id3v2_size_at(source, audio_start);
        if (!size) return size.error();
        if (!*size) break;
        if (n == 0) {
            auto bytes = source.read_vec(0, **size);
            if (!bytes) return bytes.error();
            auto tag = parse_id3v2(*bytes);
            if (!tag) return tag.error();
            file.tags.push_back(std::move(*tag));
        }
        audio_start += **size;
    }
    auto trailing = locate_trailing_tags(source, audio_start);
    if (!trailing) return trailing.error();
    auto first = find_first_frame(source, audio_start, trailing->audio_end, type);
    if (!first) return first.error();
    if (!*first) return parse_error(std::string(short_name(type)) + ": no frame found in the stream");
    file.properties = (*first)->properties;
    if (trailing->ape && type == ContainerType::Mpeg) {
        auto region = source.read_vec(trailing->ape->offset, trailing->ape->length);
        if (!region) return region.error();
        // Until its bytes can be read, an APE tag stays in the file untouched and out of the list.
        if (auto ape = parse_ape_tag(*region)) file.tags.push_back(std::move(*ape));
    }
    if (trailing->id3v1) {
        auto block = source.read_vec(trailing->id3v1->offset, trailing->id3v1->length);
        if (!block) return block.error();
        file.tags.push_back(parse_id3v1(*block));
    }
    return file;
}

Status write_mpeg_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (!tag.modified) return ok();  // an untouched tag keeps its bytes
    if (tag.type != TagType::Id3v2) return write_error("Attempted to write a tag to a format that does not support it");
    auto old = id3v2_size_at(target, 0);
    if (!old) return writing(type, old.error());
    const uint64_t old_size = old->value_or(0);
    auto compact = render_id3v2(tag, 0);
    if (!compact) return compact.error();
    if (compact->empty()) return old_size == 0 ? ok() : target.replace(0, old_size, ByteView());
    // A tag that fits in the old one's space fills it exactly: nothing moves.
    if (old_size >= compact->size()) {
        auto padded = render_id3v2(tag, size_t(old_size - compact->size()));
        if (!padded) return padded.error();
        return target.overwrite(0, *padded);
    }
    auto grown = render_id3v2(tag, id3v2_padding);
    if (!grown) return grown.error();
    return target.replace(0, old_size, *grown);
}

}  // namespace melotag::engine
