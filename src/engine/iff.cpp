// WAV and AIFF: the ID3v2 tag (primary) lives in an "ID3 " chunk; RIFF INFO lists and
// AIFF text chunks are read for the tag list and never rewritten.
#include <algorithm>

#include "container.h"
#include "id3v2.h"
#include "iff_chunks.h"
#include "iff_text_tags.h"

namespace melotag::engine {

namespace {

constexpr std::string_view id3_chunk_id = "ID3 ";

// Some writers name the chunk in lower case; it is read, and replaced by "ID3 ".
bool is_id3_chunk(std::string_view id) { return id == id3_chunk_id || id == "id3 "; }

std::string prefix(ContainerType type) { return std::string(short_name(type)) + ": "; }

constexpr size_t wav_format_size = 16, aiff_common_size = 18;

// An 80-bit IEEE extended number, as AIFF stores its sample rate.
uint32_t extended_to_rate(const uint8_t* p) {
    const int exponent = be16(p) & 0x7FFF;
    const uint64_t mantissa = be64(p + 2);
    const int shift = 16383 + 63 - exponent;
    return shift >= 0 && shift < 64 ? uint32_t(std::min<uint64_t>(mantissa >> shift, UINT32_MAX)) : 0;
}

const IffChunk* first_chunk(const IffLayout& layout, std::string_view id) {
    for (const auto& chunk : layout.chunks) {
        if (chunk.id == id) return &chunk;
    }
    return nullptr;
}

Result<AudioProperties> read_properties(ByteSource& source, ContainerType type, const IffLayout& layout) {
    const bool wav = type == ContainerType::Wav;
    const IffChunk* format = first_chunk(layout, wav ? "fmt " : "COMM");
    const size_t needed = wav ? wav_format_size : aiff_common_size;
    if (!format || format->size < needed) return parse_error(prefix(type) + "no valid format chunk");
    auto data = source.read_vec(format->data_offset(), needed);
    if (!data) return data.error();
    const uint8_t* p = data->data();
    AudioProperties properties;
    if (wav) {
        properties.channels = uint8_t(std::min<uint16_t>(le16(p + 2), 255));
        properties.sample_rate = le32(p + 4);
        const uint32_t byte_rate = le32(p + 8);
        if (const IffChunk* audio = first_chunk(layout, "data"); audio && byte_rate)
            properties.duration_ms = uint64_t(audio->size) * 1000 / byte_rate;
    } else {
        properties.channels = uint8_t(std::min<uint16_t>(be16(p), 255));
        properties.sample_rate = extended_to_rate(p + 8);
        if (properties.sample_rate) properties.duration_ms = uint64_t(be32(p + 2)) * 1000 / properties.sample_rate;
    }
    if (properties.channels == 0) return parse_error(prefix(type) + "no channels");
    return properties;
}

// The tag in an ID3 chunk; none when the chunk holds no tag that can be read (its bytes
// then stay as they are until a new tag replaces them).
Result<std::optional<Tag>> read_id3_chunk(ByteSource& source, const IffChunk& chunk) {
    auto size = id3v2_size_at(source, chunk.data_offset());
    if (!size) return size.error();
    if (!*size || **size > chunk.size) return std::optional<Tag>{};
    auto bytes = source.read_vec(chunk.data_offset(), **size);
    if (!bytes) return bytes.error();
    auto tag = parse_id3v2(*bytes);
    return tag ? std::optional<Tag>{std::move(*tag)} : std::optional<Tag>{};
}

// One change of the file: `length` bytes at `offset` become `bytes`.
struct Edit {
    uint64_t offset, length;
    ByteVec bytes;
};

ByteVec id3_chunk(const IffLayout& layout, ByteView tag, uint32_t size) {
    ByteVec out(id3_chunk_id.begin(), id3_chunk_id.end());
    put_iff_size(layout, out, size);
    append(out, tag);
    return out;
}

Result<std::vector<Edit>> plan_id3(const IffLayout& layout, ContainerType type, const Tag& tag) {
    std::vector<const IffChunk*> chunks;
    for (const auto& chunk : layout.chunks) {
        if (is_id3_chunk(chunk.id)) chunks.push_back(&chunk);
    }
    std::vector<Edit> edits;
    auto compact = render_id3v2(tag, 0);
    if (!compact) return compact.error();
    const IffChunk* first = chunks.empty() ? nullptr : chunks.front();
    if (compact->empty()) {
        first = nullptr;  // the tag leaves the file with every copy of it
    } else if (first && compact->size() <= first->size) {
        // Fits: the chunk keeps its size and the tag's padding fills it.
        auto padded = render_id3v2(tag, size_t(first->size - compact->size()));
        if (!padded) return padded.error();
        ByteVec body = std::move(*padded);
        if (body.size() != first->size) {
            body = *compact;
            body.resize(first->size, 0);
        }
        edits.push_back({first->offset, chunk_header_size + first->size, id3_chunk(layout, body, first->size)});
    } else {
        auto grown = render_id3v2(tag, id3v2_padding);
        if (!grown) return grown.error();
        if (grown->size() > UINT32_MAX - 1) return write_error(prefix(type) + "Attempted to read/write an abnormally large amount of data");
        ByteVec chunk = id3_chunk(layout, *grown, uint32_t(grown->size()));
        if (grown->size() & 1) chunk.push_back(0);
        if (first) {
            edits.push_back({first->offset, first->end - first->offset, std::move(chunk)});
        } else {
            // A new chunk goes after the last chunk and its pad byte.
            if (layout.pad_missing) chunk.insert(chunk.begin(), 0);
            edits.push_back({layout.chunks_end, 0, std::move(chunk)});
        }
    }
    for (const IffChunk* chunk : chunks) {
        if (chunk != first) edits.push_back({chunk->offset, chunk->end - chunk->offset, {}});
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    return edits;
}

Status write_id3(ByteTarget& target, ContainerType type, const Tag& tag) {
    auto layout = walk_iff(target, type);
    if (!layout) return write_error(layout.error().text);
    auto edits = plan_id3(*layout, type, tag);
    if (!edits) return edits.error().kind == ErrorKind::Io ? edits.error() : write_error(edits.error().text);
    if (edits->empty()) return ok();
    if (layout->audio_cut) {
        // The audio chunk (the last one) gets the size it really has, so that no reader
        // takes the tag chunk after it for audio.
        const IffChunk& audio = layout->chunks.back();
        ByteVec size;
        put_iff_size(*layout, size, audio.size);
        edits->insert(edits->begin(), Edit{audio.offset + 4, 4, std::move(size)});
        std::stable_sort(edits->begin(), edits->end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    }
    int64_t growth = 0;
    for (const auto& edit : *edits) growth += int64_t(edit.bytes.size()) - int64_t(edit.length);
    const int64_t container_size = int64_t(layout->end) - 8 + growth;
    if (container_size > int64_t(UINT32_MAX))
        return write_error(prefix(type) + "Attempted to read/write an abnormally large amount of data");
    // From the back, so the offsets of the edits still to come stay valid.
    for (auto edit = edits->rbegin(); edit != edits->rend(); ++edit) {
        Status done = edit->bytes.size() == edit->length ? target.overwrite(edit->offset, edit->bytes)
                                                         : target.replace(edit->offset, edit->length, edit->bytes);
        if (!done) return done;
    }
    if (growth == 0 && !layout->audio_cut) return ok();
    ByteVec size;
    put_iff_size(*layout, size, uint32_t(container_size));
    return target.overwrite(4, size);
}

}  // namespace

Result<ParsedFile> parse_iff(ByteSource& source, ContainerType type) {
    auto layout = walk_iff(source, type);
    if (!layout) return layout.error();
    ParsedFile file;
    file.container = type;
    auto properties = read_properties(source, type, *layout);
    if (!properties) return properties.error();
    file.properties = *properties;

    bool id3_seen = false, info_seen = false;
    std::optional<size_t> text_tag;
    for (const auto& chunk : layout->chunks) {
        if (is_id3_chunk(chunk.id) && !id3_seen) {
            id3_seen = true;  // a later copy is a duplicate: it goes when the tag is written
            auto tag = read_id3_chunk(source, chunk);
            if (!tag) return tag.error();
            if (*tag) file.tags.push_back(std::move(**tag));
        } else if (type == ContainerType::Wav && chunk.id == "LIST" && !info_seen) {
            // Other lists (cue labels and the like) are not read at all.
            auto list_type = source.read_vec(chunk.data_offset(), std::min<uint64_t>(chunk.size, 4));
            if (!list_type) return list_type.error();
            if (!has_at(*list_type, 0, "INFO")) continue;
            auto data = source.read_vec(chunk.data_offset(), chunk.size);
            if (!data) return data.error();
            info_seen = true;
            file.tags.push_back(parse_riff_info(*data));
        } else if (type == ContainerType::Aiff && is_aiff_text_chunk(chunk.id)) {
            auto data = source.read_vec(chunk.data_offset(), chunk.size);
            if (!data) return data.error();
            if (!text_tag) {
                text_tag = file.tags.size();
                file.tags.emplace_back(TagType::AiffText);
            }
            add_aiff_text(file.tags[*text_tag], chunk.id, *data);
        }
    }
    return file;
}

Status write_iff_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (!tag.modified) return ok();  // an untouched tag keeps its bytes
    switch (tag.type) {
        case TagType::Id3v2: return write_id3(target, type, tag);
        // Kept byte-exact as read: the operations never change them.
        case TagType::RiffInfo: if (type == ContainerType::Wav) return ok(); break;
        case TagType::AiffText: if (type == ContainerType::Aiff) return ok(); break;
        default: break;
    }
    return write_error("Attempted to write a tag to a format that does not support it");
}

}  // namespace melotag::engine
