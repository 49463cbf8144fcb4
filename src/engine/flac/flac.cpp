// FLAC: "fLaC" (after any ID3v2 tags, which stay as they are) and a chain of metadata
// blocks. The Vorbis Comment and the pictures live in blocks of their own; a rewrite
// replaces those, keeps every other block byte-exact and takes up or leaves padding so
// that the audio frames rarely move.
// This folder, flac/, is native FLAC and the STREAMINFO block Ogg FLAC shares; it uses core/,
// vorbis/ and id3/.
#include <algorithm>
#include <optional>

#include "engine/core/container.h"
#include "engine/id3/v2.h"
#include "engine/vorbis/comment.h"
#include "cuesheet.h"
#include "streaminfo.h"

namespace melotag::engine {

namespace {

enum BlockType : uint8_t {
    streaminfo = 0,
    padding = 1,
    vorbis_comment = 4,
    cuesheet = 5,
    picture = 6,
    invalid_block = 127,
};

constexpr size_t block_header_length = 4;
constexpr uint32_t max_block_length = 0xFFFFFF;
constexpr uint32_t preferred_padding = 1024;

struct Block {
    uint64_t offset = 0;  // of its header
    uint8_t type = 0;
    uint32_t length = 0;
    uint64_t body() const { return offset + block_header_length; }
    uint64_t end() const { return body() + length; }
};

struct FlacLayout {
    std::vector<Tag> id3v2_tags;
    uint64_t metadata_start = 0;  // just after "fLaC"
    std::vector<Block> blocks;
    uint64_t metadata_end() const { return blocks.back().end(); }
};

Error malformed() { return parse_error("Reading: Expected a tag, found invalid data"); }

// Steps over the ID3v2 tags in front of the stream (parsing them when asked), then walks
// the metadata blocks up to the one flagged last.
Result<FlacLayout> read_layout(ByteSource& source, bool parse_id3v2_tags) {
    FlacLayout layout;
    uint64_t offset = 0;
    while (true) {
        auto size = id3v2_size_at(source, offset);
        if (!size) return size.error();
        if (!*size) break;
        if (**size == 0 || !source.contains(offset, **size)) return malformed();
        if (parse_id3v2_tags) {
            auto bytes = source.read_vec(offset, **size);
            if (!bytes) return bytes.error();
            if (auto tag = parse_id3v2(*bytes)) layout.id3v2_tags.push_back(std::move(tag.value()));
        }
        offset += **size;
    }
    auto magic = source.read_vec(offset, 4);
    if (!magic) return magic.error();
    if (!has_at(*magic, 0, "fLaC")) return malformed();
    layout.metadata_start = offset + 4;

    // Every block moves the offset on by at least its header: the source bounds the loop.
    for (uint64_t at = layout.metadata_start;;) {
        uint8_t header[block_header_length];
        if (auto s = source.read(at, header); !s) return s.error();
        Block block{at, uint8_t(header[0] & 0x7F), be24(header + 1)};
        if (block.type == invalid_block || !source.contains(block.body(), block.length)) return malformed();
        if (layout.blocks.empty() && (block.type != streaminfo || block.length < streaminfo_length)) return malformed();
        layout.blocks.push_back(block);
        at = block.end();
        if (header[0] & 0x80) break;
    }
    return layout;
}

Result<ByteVec> read_body(ByteSource& source, const Block& block) {
    return source.read_vec(block.body(), block.length);
}

uint8_t crc8(ByteView bytes) {
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = uint8_t(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
    }
    return crc;
}

struct StreamInfo {
    uint32_t max_block = 0, max_frame = 0, sample_rate = 0;
    uint8_t channels = 0, bits = 0;
};

struct FrameSpan {
    uint64_t offset = 0;  // of the header, in the file
    uint64_t first = 0, end = 0;  // samples
};

// The samples up to the end of the frame whose header starts at `at`, when a valid frame
// header of this stream stands there.
std::optional<FrameSpan> frame_at(ByteView b, size_t at, const StreamInfo& info) {
    if (b.size() - at < 6 || b[at] != 0xFF || (b[at + 1] & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = b[at + 1] & 1;
    const uint8_t size_code = b[at + 2] >> 4, rate_code = b[at + 2] & 0x0F;
    const uint8_t channel_code = b[at + 3] >> 4, bits_code = b[at + 3] >> 1 & 0x07;
    if (size_code == 0 || rate_code == 0x0F || channel_code > 10 || (b[at + 3] & 1)) return std::nullopt;
    // The fields must agree with STREAMINFO, which rules out most chance patterns in the audio.
    if ((channel_code < 8 ? channel_code + 1u : 2u) != info.channels) return std::nullopt;
    static constexpr uint8_t bits_of[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (bits_code && bits_of[bits_code] != info.bits) return std::nullopt;
    static constexpr uint32_t rate_of[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    if (rate_code && rate_code < 12 && rate_of[rate_code] != info.sample_rate) return std::nullopt;
    // The frame or sample number, coded as UTF-8 is (up to 36 bits).
    size_t p = at + 4;
    int extra = 0;
    uint64_t number = b[p];
    if (number >= 0x80) {
        while (extra < 7 && (b[p] << (extra + 1) & 0x80)) ++extra;
        if (extra == 0 || extra == 7 || (!variable && extra > 5)) return std::nullopt;
        number = b[p] & (0x3F >> extra);
    }
    if (b.size() - p < size_t(extra) + 1 + 4) return std::nullopt;
    for (int i = 1; i <= extra; ++i) {
        if ((b[p + i] & 0xC0) != 0x80) return std::nullopt;
        number = number << 6 | (b[p + i] & 0x3F);
    }
    p += extra + 1;
    uint32_t block = 0;
    if (size_code == 1) block = 192;
    else if (size_code <= 5) block = 576u << (size_code - 2);
    else if (size_code == 6) block = b[p++] + 1u;
    else if (size_code == 7) block = be16(&b[p]) + 1u, p += 2;
    else block = 256u << (size_code - 8);
    if (rate_code == 12) ++p;
    else if (rate_code == 13 || rate_code == 14) p += 2;
    if (p >= b.size() || crc8(b.subspan(at, p - at)) != b[p]) return std::nullopt;
    const uint64_t first = variable ? number : number * info.max_block;
    return FrameSpan{at, first, first + block};
}

// How much of the end of the audio is searched for the last frame: one frame's worth.
uint64_t tail_length(uint64_t audio, const StreamInfo& info) {
    const uint64_t want = info.max_frame ? uint64_t(info.max_frame) + 64 : 64 * 1024;
    return std::min<uint64_t>({audio, want, 1 << 20});
}

// The last frame whose header stands near the end of the file: where it ends short of
// STREAMINFO's count, the file was cut short. Only the tail is read.
Result<std::optional<FrameSpan>> last_frame(ByteSource& source, uint64_t audio_start, const StreamInfo& info) {
    const uint64_t length = tail_length(source.size() - audio_start, info);
    auto tail = source.read_vec(source.size() - length, length);
    if (!tail) return tail.error();
    const ByteView b = *tail;
    for (size_t at = b.size(); at-- > 0;) {
        if (auto frame = frame_at(b, at, info)) {
            frame->offset += source.size() - length;
            return std::optional<FrameSpan>(*frame);
        }
    }
    return std::optional<FrameSpan>{};
}

// The samples in the bytes present, at the rate of the frames before the last one.
uint64_t estimate_samples(const FrameSpan& last, uint64_t audio_start, uint64_t file_size) {
    if (last.first == 0 || last.offset <= audio_start) return last.end;
    const double per_byte = double(last.first) / double(last.offset - audio_start);
    return std::min(last.end, uint64_t(double(file_size - audio_start) * per_byte));
}

Result<AudioProperties> read_properties(ByteSource& source, const FlacLayout& layout) {
    auto body = read_body(source, layout.blocks.front());
    if (!body) return body.error();
    const uint8_t* p = body->data();
    AudioProperties properties = streaminfo_properties(p);
    const StreamInfo info{be16(p + 2), be24(p + 7), properties.sample_rate, properties.channels,
                          properties.bits_per_sample};
    // Zero total samples means the encoder did not know them.
    const uint64_t samples = properties.sample_count;
    auto last = last_frame(source, layout.metadata_end(), info);
    if (!last) return last.error();
    const uint64_t audio = source.size() - layout.metadata_end();
    if (*last && (samples == 0 || (*last)->end < samples)) {
        set_sample_count(properties, estimate_samples(**last, layout.metadata_end(), source.size()), true);
    } else if (!*last && tail_length(audio, info) == audio) {
        // The whole audio was searched and holds no frame: cut before its first one.
        properties.sample_count = 0;
        properties.duration_ms = 0;
    } else if (samples) {
        set_sample_count(properties, samples);
    }
    set_bitrate(properties, audio);
    return properties;
}

struct NewBlock {
    uint8_t type;
    ByteVec body;
};

void put_block(ByteVec& out, uint8_t type, bool last, ByteView body) {
    out.push_back(uint8_t(type | (last ? 0x80 : 0)));
    put_be24(out, uint32_t(body.size()));
    append(out, body);
}

// The metadata region after "fLaC": the blocks, then padding that fills the old region
// exactly when it can, else the preferred amount.
ByteVec render_region(const std::vector<NewBlock>& blocks, uint64_t old_length) {
    uint64_t length = 0;
    for (const NewBlock& block : blocks) length += block_header_length + block.body.size();
    std::optional<uint64_t> fill;
    if (length + block_header_length <= old_length && old_length - length - block_header_length <= max_block_length) {
        fill = old_length - length - block_header_length;
    } else if (length != old_length) {
        fill = preferred_padding;
    }
    ByteVec out;
    out.reserve(static_cast<size_t>(length + (fill ? block_header_length + *fill : 0)));
    for (size_t i = 0; i < blocks.size(); ++i) {
        put_block(out, blocks[i].type, !fill && i + 1 == blocks.size(), blocks[i].body);
    }
    if (fill) put_block(out, padding, true, ByteVec(static_cast<size_t>(*fill), 0));
    return out;
}

}  // namespace

Result<ParsedFile> parse_flac(ByteSource& source, ContainerType type) {
    auto layout = read_layout(source, true);
    if (!layout) return layout.error();
    ParsedFile parsed;
    parsed.container = type;
    auto properties = read_properties(source, *layout);
    if (!properties) return properties.error();
    parsed.properties = *properties;
    parsed.tags = std::move(layout->id3v2_tags);

    std::optional<Tag> comment;
    std::vector<Picture> pictures;
    for (const Block& block : layout->blocks) {
        if (block.type == vorbis_comment && !comment) {
            auto body = read_body(source, block);
            if (!body) return body.error();
            // Some taggers put a picture in a METADATA_BLOCK_PICTURE field, as in Ogg: it is
            // read as a picture, and a write moves it to a picture block.
            auto tag = parse_vorbis_comment(*body, true);
            if (!tag) return tag.error();
            comment = std::move(tag.value());
        } else if (block.type == picture) {
            auto body = read_body(source, block);
            if (!body) return body.error();
            // A picture block that does not decode stays in the file untouched.
            if (auto decoded = parse_picture_block(*body)) pictures.push_back(std::move(decoded.value()));
        } else if (block.type == cuesheet && !parsed.chapters) {
            auto body = read_body(source, block);
            if (!body) return body.error();
            parsed.chapters = read_flac_cuesheet(*body, parsed.properties.sample_rate);
        }
    }
    if (comment || !pictures.empty()) {
        if (!comment) comment = Tag(TagType::VorbisComment);
        // Picture blocks first; a field that repeats one of them is the same picture.
        for (Picture& field_picture : comment->pictures) {
            const bool repeated = std::any_of(pictures.begin(), pictures.end(), [&](const Picture& p) {
                return p.type == field_picture.type && p.data == field_picture.data;
            });
            if (!repeated) pictures.push_back(std::move(field_picture));
        }
        comment->pictures = std::move(pictures);
        parsed.tags.push_back(std::move(*comment));
    }
    return parsed;
}

Status write_flac_tag(ByteTarget& target, ContainerType, const Tag& tag) {
    // An ID3v2 tag in front of the stream is kept exactly as it was read.
    if (tag.type == TagType::Id3v2) return ok();
    if (tag.type != TagType::VorbisComment) {
        return write_error("Attempted to write a tag to a format that does not support it");
    }
    auto layout = read_layout(target, false);
    if (!layout) return layout.error();

    const bool removing = tag.items.empty() && tag.pictures.empty();
    Tag written = tag;
    std::vector<NewBlock> blocks;
    auto add_tag_blocks = [&] {
        blocks.push_back({vorbis_comment, render_vorbis_comment(written, false)});
        for (const Picture& p : written.pictures) blocks.push_back({picture, render_picture_block(p)});
    };
    bool tag_placed = false;
    for (const Block& block : layout->blocks) {
        if (block.type == padding) continue;
        auto body = read_body(target, block);
        if (!body) return body.error();
        if (block.type == vorbis_comment) {
            // The new comment takes the place of the first one; a new tag keeps the vendor.
            if (!tag_placed && !removing) {
                if (written.vendor.empty()) {
                    if (auto old = parse_vorbis_comment(*body, false)) written.vendor = old->vendor;
                }
                add_tag_blocks();
            }
            tag_placed = true;
            continue;
        }
        if (block.type == picture && parse_picture_block(*body)) continue;
        blocks.push_back({block.type, std::move(body.value())});
    }
    if (!tag_placed && !removing) add_tag_blocks();
    for (const NewBlock& block : blocks) {
        if (block.body.size() > max_block_length) return write_error("Flac: Attempted to read/write an abnormally large amount of data");
    }

    const uint64_t old_length = layout->metadata_end() - layout->metadata_start;
    return target.replace(layout->metadata_start, old_length, render_region(blocks, old_length));
}

}  // namespace melotag::engine
