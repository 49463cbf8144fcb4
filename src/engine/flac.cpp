// FLAC: "fLaC" (after any ID3v2 tags, which stay as they are) and a chain of metadata
// blocks. The Vorbis Comment and the pictures live in blocks of their own; a rewrite
// replaces those, keeps every other block byte-exact and takes up or leaves padding so
// that the audio frames rarely move.
#include <optional>

#include "container.h"
#include "flac_streaminfo.h"
#include "id3v2.h"
#include "vorbis_comment.h"

namespace melotag::engine {

namespace {

enum BlockType : uint8_t {
    streaminfo = 0,
    padding = 1,
    vorbis_comment = 4,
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

Result<AudioProperties> read_properties(ByteSource& source, const Block& streaminfo_block) {
    auto body = read_body(source, streaminfo_block);
    if (!body) return body.error();
    return streaminfo_properties(body->data());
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
    auto properties = read_properties(source, layout->blocks.front());
    if (!properties) return properties.error();
    parsed.properties = *properties;
    parsed.tags = std::move(layout->id3v2_tags);

    std::optional<Tag> comment;
    std::vector<Picture> pictures;
    for (const Block& block : layout->blocks) {
        if (block.type == vorbis_comment && !comment) {
            auto body = read_body(source, block);
            if (!body) return body.error();
            auto tag = parse_vorbis_comment(*body, false);
            if (!tag) return tag.error();
            comment = std::move(tag.value());
        } else if (block.type == picture) {
            auto body = read_body(source, block);
            if (!body) return body.error();
            // A picture block that does not decode stays in the file untouched.
            if (auto decoded = parse_picture_block(*body)) pictures.push_back(std::move(decoded.value()));
        }
    }
    if (comment || !pictures.empty()) {
        if (!comment) comment = Tag(TagType::VorbisComment);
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
