// Monkey's Audio, Musepack and WavPack: a stream with an optional ID3v2 tag in front
// (not WavPack) and an APE tag, then an ID3v1 tag, at its end. The APE tag is primary.
// This folder, ape_family/, holds the three containers; it uses core/, ape/ and id3/.
#include "engine/ape/tag.h"
#include "engine/ape/trailing_tags.h"
#include "engine/core/container.h"
#include "engine/id3/v1.h"
#include "engine/id3/v2.h"
#include "streams.h"

namespace melotag::engine {

namespace {

struct Layout {
    uint64_t id3v2_size = 0;
    StreamHeader stream;
    TrailingTags trailing;
};

bool holds_leading_id3v2(ContainerType type) { return type != ContainerType::WavPack; }

Result<Layout> locate(ByteSource& source, ContainerType type) {
    Layout layout;
    if (holds_leading_id3v2(type)) {
        auto size = id3v2_size_at(source, 0);
        if (!size) return size.error();
        layout.id3v2_size = size->value_or(0);
    }
    auto stream = read_stream_header(source, type, layout.id3v2_size);
    if (!stream) return stream.error();
    layout.stream = *stream;
    auto trailing = locate_trailing_tags(source, stream->end);
    if (!trailing) return trailing.error();
    layout.trailing = *trailing;
    return layout;
}

Error writing(ContainerType type, const Error& e) {
    if (e.kind == ErrorKind::Io) return e;
    return write_error(std::string(short_name(type)) + ": " + e.text);
}

Status write_ape(ByteTarget& target, ContainerType type, const Layout& layout, const Tag& tag) {
    const auto& old = layout.trailing.ape;
    ByteVec old_region;
    if (old) {
        auto region = target.read_vec(old->offset, old->length);
        if (!region) return region.error();
        old_region = std::move(*region);
    }
    auto rendered = render_ape_tag_over(tag, old_region);
    if (!rendered) return writing(type, rendered.error());
    if (old) return *rendered == old_region ? ok() : target.replace(old->offset, old->length, *rendered);
    // A new tag goes after the audio, in front of an ID3v1 tag.
    return rendered->empty() ? ok() : target.replace(layout.trailing.audio_end, 0, *rendered);
}

Status write_leading_id3v2(ByteTarget& target, ContainerType type, const Layout& layout, const Tag& tag) {
    const uint64_t old_size = layout.id3v2_size;
    auto compact = render_id3v2(tag, 0);
    if (!compact) return writing(type, compact.error());
    if (compact->empty()) return old_size == 0 ? ok() : target.replace(0, old_size, ByteView());
    // A tag that fits in the old one's space fills it exactly: the stream does not move.
    if (old_size >= compact->size()) {
        auto padded = render_id3v2(tag, size_t(old_size - compact->size()));
        if (!padded) return writing(type, padded.error());
        if (padded->size() == old_size) return target.overwrite(0, *padded);
    }
    auto grown = render_id3v2(tag, id3v2_padding);
    if (!grown) return writing(type, grown.error());
    return target.replace(0, old_size, *grown);
}

// ID3v1 is kept as read; the one change it takes is leaving the file.
Status write_id3v1(ByteTarget& target, ContainerType type, const Layout& layout, const Tag& tag) {
    if (!tag.items.empty() || !tag.pictures.empty())
        return write_error(std::string(short_name(type)) + ": ID3v1 tags are only kept as read");
    const auto& block = layout.trailing.id3v1;
    return block ? target.replace(block->offset, block->length, ByteView()) : ok();
}

}  // namespace

Result<ParsedFile> parse_ape_family(ByteSource& source, ContainerType type) {
    auto layout = locate(source, type);
    if (!layout) return layout.error();
    ParsedFile file;
    file.container = type;
    finish_stream_properties(layout->stream, layout->trailing.audio_end - layout->id3v2_size);
    file.properties = layout->stream.properties;
    if (layout->id3v2_size) {
        auto bytes = source.read_vec(0, layout->id3v2_size);
        if (!bytes) return bytes.error();
        // An ID3v2 tag that cannot be read stays in the file untouched and out of the list.
        if (auto tag = parse_id3v2(*bytes)) file.tags.push_back(std::move(*tag));
    }
    if (const auto& ape = layout->trailing.ape) {
        auto region = source.read_vec(ape->offset, ape->length);
        if (!region) return region.error();
        auto tag = parse_ape_tag(*region);
        if (!tag) return tag.error();
        file.tags.push_back(std::move(*tag));
    }
    if (const auto& v1 = layout->trailing.id3v1) {
        auto block = source.read_vec(v1->offset, v1->length);
        if (!block) return block.error();
        file.tags.push_back(parse_id3v1(*block));
    }
    return file;
}

Status write_ape_family_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (!tag.modified) return ok();  // an untouched tag keeps its bytes
    auto layout = locate(target, type);
    if (!layout) return writing(type, layout.error());
    switch (tag.type) {
        case TagType::Ape: return write_ape(target, type, *layout, tag);
        case TagType::Id3v1: return write_id3v1(target, type, *layout, tag);
        case TagType::Id3v2:
            if (holds_leading_id3v2(type)) return write_leading_id3v2(target, type, *layout, tag);
            break;
        default: break;
    }
    return write_error("Attempted to write a tag to a format that does not support it");
}

}  // namespace melotag::engine
