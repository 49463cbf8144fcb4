// DSF and DSDIFF, the two files of one-bit (DSD) audio. Both carry their tag as ID3v2:
// DSF at the end of the file, where its header's metadata pointer names it; DSDIFF in an
// "ID3 " chunk of its FRM8 form. A write replaces only the tag's bytes and the sizes and
// pointer that name them.
// This folder, dsd/, holds DSF and DSDIFF; it uses core/ and id3/.
#include <algorithm>
#include <array>
#include <string>

#include "engine/core/container.h"
#include "engine/id3/v2.h"

namespace melotag::engine {

namespace {

Error malformed(std::string_view name, std::string_view what) {
    return parse_error(std::string(name) + ": " + std::string(what));
}

// Rates are multiples of 44.1 kHz (or 48 kHz): 64 times is "DSD64", and so on.
std::string dsd_codec(uint32_t rate) {
    for (uint32_t base : {44100u, 48000u}) {
        if (rate >= base && rate % base == 0) return "DSD" + std::to_string(rate / base);
    }
    return "DSD";
}

AudioProperties dsd_properties(uint32_t rate, uint32_t channels, uint64_t samples, std::string codec) {
    AudioProperties properties;
    properties.sample_rate = rate;
    properties.channels = uint8_t(std::min<uint32_t>(channels, 255));
    properties.codec = std::move(codec);
    properties.lossless = true;
    properties.bits_per_sample = 1;
    properties.sample_count = samples;
    if (rate) {
        properties.duration_seconds = double(samples) / rate;
        properties.duration_ms = samples / rate * 1000 + samples % rate * 1000 / rate;
        properties.bitrate = uint32_t(std::min<uint64_t>(uint64_t(rate) * channels, UINT32_MAX));
    }
    return properties;
}

// The tag read from `length` bytes at `offset`; none when no tag that can be read
// stands there (the bytes then stay until a new tag replaces them).
Result<std::optional<Tag>> read_id3_at(ByteSource& source, uint64_t offset, uint64_t length) {
    auto size = id3v2_size_at(source, offset);
    if (!size) return size.error();
    if (!*size || **size > length) return std::optional<Tag>{};
    auto bytes = source.read_vec(offset, **size);
    if (!bytes) return bytes.error();
    auto tag = parse_id3v2(*bytes);
    return tag ? std::optional<Tag>{std::move(*tag)} : std::optional<Tag>{};
}

// The tag's new bytes for a place that holds `room` bytes now: exactly `room` when the
// tag fits there (its padding fills the rest), else the tag with the preferred padding.
// A tag with neither items nor pictures renders as nothing.
Result<ByteVec> render_for(const Tag& tag, uint64_t room) {
    auto compact = render_id3v2(tag, 0);
    if (!compact || compact->empty() || compact->size() > room) {
        if (!compact || compact->empty()) return compact;
        return render_id3v2(tag, id3v2_padding);
    }
    auto padded = render_id3v2(tag, size_t(room - compact->size()));
    if (!padded) return padded;
    if (padded->size() != room) {
        // Padding too large to state in a tag header: zero bytes after the tag fill it.
        padded = std::move(compact);
        padded->resize(size_t(room), 0);
    }
    return padded;
}

// ---------------------------------------------------------------------------------
// DSF: little-endian; a "DSD " chunk (28 bytes: size, file size, metadata pointer), a
// "fmt " chunk, a "data" chunk, then the ID3v2 tag.

constexpr std::string_view dsf = "Dsf";
constexpr size_t dsf_header_size = 28, dsf_fmt_size = 52, dsf_data_header = 12;
constexpr size_t dsf_file_size_at = 12, dsf_pointer_at = 20;

struct DsfLayout {
    AudioProperties properties;
    uint64_t data_end = 0;
    uint64_t pointer = 0;          // where the tag is, 0 for none
    uint64_t tag_length = 0;       // the bytes of the tag found there
    std::optional<Tag> tag;
};

Result<DsfLayout> read_dsf(ByteSource& source) {
    auto head = source.read_vec(0, dsf_header_size + dsf_fmt_size);
    if (!head) return malformed(dsf, "file header cut short");
    const uint8_t* h = head->data();
    if (!has_at(*head, 0, "DSD ") || le64(h + 4) != dsf_header_size || !has_at(*head, dsf_header_size, "fmt "))
        return malformed(dsf, "not a DSF file");
    const uint8_t* fmt = h + dsf_header_size;
    const uint64_t fmt_size = le64(fmt + 4);
    const uint32_t format_id = le32(fmt + 16), channels = le32(fmt + 24), rate = le32(fmt + 28);
    const uint32_t bits = le32(fmt + 32);
    if (fmt_size < dsf_fmt_size || format_id != 0 || channels == 0 || rate == 0 || (bits != 1 && bits != 8))
        return malformed(dsf, "no valid fmt chunk");
    const uint64_t data_at = dsf_header_size + fmt_size;
    if (!source.contains(data_at, dsf_data_header)) return malformed(dsf, "no data chunk");
    auto data_head = source.read_vec(data_at, dsf_data_header);
    if (!data_head) return data_head.error();
    const uint64_t data_size = le64(data_head->data() + 4);
    if (!has_at(*data_head, 0, "data") || data_size < dsf_data_header || !source.contains(data_at, data_size))
        return malformed(dsf, "the data chunk runs past the end");

    DsfLayout layout;
    layout.properties = dsd_properties(rate, channels, le64(fmt + 36), dsd_codec(rate));
    layout.data_end = data_at + data_size;
    layout.pointer = le64(h + dsf_pointer_at);
    if (layout.pointer == 0) return layout;
    // A tag inside the audio, or past the end, means the header is damaged.
    if (layout.pointer < layout.data_end || layout.pointer >= source.size())
        return malformed(dsf, "the metadata pointer is outside the file's tag area");
    auto tag = read_id3_at(source, layout.pointer, source.size() - layout.pointer);
    if (!tag) return tag.error();
    layout.tag = std::move(tag.value());
    if (layout.tag) {
        auto size = id3v2_size_at(source, layout.pointer);
        if (!size) return size.error();
        layout.tag_length = **size;
    }
    return layout;
}

Result<ParsedFile> parse_dsf(ByteSource& source) {
    auto layout = read_dsf(source);
    if (!layout) return layout.error();
    ParsedFile file;
    file.container = ContainerType::Dsf;
    file.properties = layout->properties;
    if (layout->tag) file.tags.push_back(std::move(*layout->tag));
    return file;
}

Status write_dsf(ByteTarget& target, const Tag& tag) {
    auto layout = read_dsf(target);
    if (!layout) return write_error(layout.error().text);
    // The tag's place: where the pointer names one, else the end of the file; bytes the
    // pointer names that are no tag stay where they are.
    const uint64_t at = layout->tag ? layout->pointer : target.size();
    const uint64_t old_length = layout->tag ? layout->tag_length : 0;
    auto bytes = render_for(tag, old_length);
    if (!bytes) return write_error(bytes.error().text);
    if (bytes->empty() && old_length == 0) return ok();
    const uint64_t new_size = target.size() - old_length + bytes->size();

    Status done = bytes->size() == old_length ? target.overwrite(at, *bytes) : target.replace(at, old_length, *bytes);
    if (!done) return done;
    ByteVec header;
    put_le32(header, uint32_t(new_size));
    put_le32(header, uint32_t(new_size >> 32));
    const uint64_t pointer = bytes->empty() ? 0 : at;
    put_le32(header, uint32_t(pointer));
    put_le32(header, uint32_t(pointer >> 32));
    return target.overwrite(dsf_file_size_at, header);
}

// ---------------------------------------------------------------------------------
// DSDIFF: big-endian; "FRM8", a 64-bit size and "DSD ", then chunks of id, 64-bit size,
// data and a pad byte after odd-sized data. The sound properties are in "PROP".

constexpr std::string_view dsdiff = "Dsdiff";
constexpr size_t form_header_size = 16, chunk_header = 12;
constexpr size_t max_chunks = 65536;  // bounds what a hostile file can make us keep

struct DiffChunk {
    std::array<char, 4> id{};
    uint64_t offset = 0;  // of its header
    uint64_t size = 0;
    uint64_t end = 0;     // after the data and its pad byte
    uint64_t data() const { return offset + chunk_header; }
    bool is(std::string_view name) const { return std::string_view(id.data(), 4) == name; }
};

struct DiffLayout {
    uint64_t end = 0;  // of the form
    std::vector<DiffChunk> chunks;
};

// The chunks between `from` and `end`, each checked against `end`.
Result<std::vector<DiffChunk>> walk_chunks(ByteSource& source, uint64_t from, uint64_t end) {
    std::vector<DiffChunk> chunks;
    for (uint64_t at = from; end - at >= chunk_header;) {
        if (chunks.size() == max_chunks) return malformed(dsdiff, "too many chunks");
        auto header = source.read_vec(at, chunk_header);
        if (!header) return header.error();
        DiffChunk chunk;
        std::copy_n(header->begin(), 4, chunk.id.begin());
        chunk.offset = at;
        chunk.size = be64(header->data() + 4);
        if (chunk.size > end - chunk.data()) return malformed(dsdiff, "a chunk runs past the end of its form");
        chunk.end = std::min(chunk.data() + chunk.size + (chunk.size & 1), end);
        at = chunk.end;
        chunks.push_back(chunk);
    }
    return chunks;
}

Result<DiffLayout> read_dsdiff(ByteSource& source) {
    auto head = source.read_vec(0, form_header_size);
    if (!head) return malformed(dsdiff, "file header cut short");
    if (!has_at(*head, 0, "FRM8") || !has_at(*head, 12, "DSD ")) return malformed(dsdiff, "not a DSDIFF file");
    const uint64_t size = be64(head->data() + 4);
    if (size < 4 || size > source.size() - 12) return malformed(dsdiff, "the form runs past the end of the file");
    DiffLayout layout;
    layout.end = 12 + size;
    auto chunks = walk_chunks(source, form_header_size, layout.end);
    if (!chunks) return chunks.error();
    layout.chunks = std::move(chunks.value());
    return layout;
}

const DiffChunk* first_of(const std::vector<DiffChunk>& chunks, std::string_view id) {
    for (const DiffChunk& chunk : chunks)
        if (chunk.is(id)) return &chunk;
    return nullptr;
}

// Reads a fixed-size field at the start of a chunk's data.
Result<ByteVec> chunk_field(ByteSource& source, const DiffChunk* chunk, size_t length) {
    if (!chunk || chunk->size < length) return malformed(dsdiff, "no valid sound properties");
    return source.read_vec(chunk->data(), length);
}

Result<AudioProperties> dsdiff_properties(ByteSource& source, const DiffLayout& layout) {
    const DiffChunk* prop = first_of(layout.chunks, "PROP");
    auto kind = chunk_field(source, prop, 4);
    if (!kind) return kind.error();
    if (!has_at(*kind, 0, "SND ")) return malformed(dsdiff, "no valid sound properties");
    auto inner = walk_chunks(source, prop->data() + 4, prop->data() + prop->size);
    if (!inner) return inner.error();
    auto rate = chunk_field(source, first_of(*inner, "FS  "), 4);
    if (!rate) return rate.error();
    auto channels = chunk_field(source, first_of(*inner, "CHNL"), 2);
    if (!channels) return channels.error();
    const uint32_t fs = be32(rate->data()), count = be16(channels->data());
    if (fs == 0 || count == 0) return malformed(dsdiff, "no valid sound properties");

    if (const DiffChunk* sound = first_of(layout.chunks, "DSD ")) {
        return dsd_properties(fs, count, sound->size * 8 / count, dsd_codec(fs));
    }
    const DiffChunk* dst = first_of(layout.chunks, "DST ");
    if (!dst) return malformed(dsdiff, "no sound data");
    // Compressed: the frame count and frame rate give the length.
    auto frames = walk_chunks(source, dst->data(), dst->data() + dst->size);
    if (!frames) return frames.error();
    auto info = chunk_field(source, first_of(*frames, "FRTE"), 6);
    if (!info) return info.error();
    const uint32_t frame_count = be32(info->data()), frame_rate = be16(info->data() + 4);
    const uint64_t samples = frame_rate ? uint64_t(frame_count) * fs / frame_rate : 0;
    return dsd_properties(fs, count, samples, "DST");
}

// Some writers name the chunk in lower case; it is read, and replaced by "ID3 ".
bool is_id3(const DiffChunk& chunk) { return chunk.is("ID3 ") || chunk.is("id3 "); }

Result<ParsedFile> parse_dsdiff(ByteSource& source) {
    auto layout = read_dsdiff(source);
    if (!layout) return layout.error();
    auto properties = dsdiff_properties(source, *layout);
    if (!properties) return properties.error();
    ParsedFile file;
    file.container = ContainerType::Dsdiff;
    file.properties = *properties;
    for (const DiffChunk& chunk : layout->chunks) {
        if (!is_id3(chunk)) continue;
        auto tag = read_id3_at(source, chunk.data(), chunk.size);
        if (!tag) return tag.error();
        if (*tag) file.tags.push_back(std::move(**tag));
        break;  // a later copy is a duplicate: it goes when the tag is written
    }
    return file;
}

ByteVec id3_chunk(ByteView tag) {
    ByteVec out{'I', 'D', '3', ' '};
    put_be64(out, tag.size());
    append(out, tag);
    if (tag.size() & 1) out.push_back(0);
    return out;
}

Status write_dsdiff(ByteTarget& target, const Tag& tag) {
    auto layout = read_dsdiff(target);
    if (!layout) return write_error(layout.error().text);
    if (auto properties = dsdiff_properties(target, *layout); !properties) return write_error(properties.error().text);

    struct Edit {
        uint64_t offset, length;
        ByteVec bytes;
    };
    std::vector<Edit> edits;
    const DiffChunk* first = nullptr;
    for (const DiffChunk& chunk : layout->chunks) {
        if (!is_id3(chunk)) continue;
        if (!first) first = &chunk;
        else edits.push_back({chunk.offset, chunk.end - chunk.offset, {}});
    }
    auto bytes = render_for(tag, first ? first->size : 0);
    if (!bytes) return write_error(bytes.error().text);
    if (first) {
        edits.push_back({first->offset, first->end - first->offset, bytes->empty() ? ByteVec{} : id3_chunk(*bytes)});
    } else if (!bytes->empty()) {
        // After the last whole chunk, not at the form's end: stray bytes too few for a chunk
        // may stand between them, and an odd-sized last chunk may lack its pad byte.
        uint64_t at = form_header_size;
        ByteVec chunk = id3_chunk(*bytes);
        if (!layout->chunks.empty()) {
            const DiffChunk& last = layout->chunks.back();
            at = last.end;
            if ((last.size & 1) && last.end == last.data() + last.size) chunk.insert(chunk.begin(), 0);
        }
        edits.push_back({at, 0, std::move(chunk)});
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    int64_t growth = 0;
    for (const Edit& edit : edits) growth += int64_t(edit.bytes.size()) - int64_t(edit.length);
    // From the back, so the offsets of the edits still to come stay valid.
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
        Status done = edit->bytes.size() == edit->length ? target.overwrite(edit->offset, edit->bytes)
                                                         : target.replace(edit->offset, edit->length, edit->bytes);
        if (!done) return done;
    }
    if (growth == 0) return ok();
    ByteVec size;
    put_be64(size, uint64_t(int64_t(layout->end) - 12 + growth));
    return target.overwrite(4, size);
}

}  // namespace

Result<ParsedFile> parse_dsd(ByteSource& source, ContainerType type) {
    return type == ContainerType::Dsf ? parse_dsf(source) : parse_dsdiff(source);
}

Status write_dsd_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (!tag.modified) return ok();  // an untouched tag keeps its bytes
    if (tag.type != TagType::Id3v2) return write_error("Attempted to write a tag to a format that does not support it");
    return type == ContainerType::Dsf ? write_dsf(target, tag) : write_dsdiff(target, tag);
}

}  // namespace melotag::engine
