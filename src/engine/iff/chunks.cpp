#include "chunks.h"

namespace melotag::engine {

namespace {

// Real files hold a handful of chunks; this only bounds what a hostile file can make us keep.
constexpr size_t max_chunks = 65536;

}  // namespace

Result<IffLayout> walk_iff(ByteSource& source, ContainerType type) {
    const std::string prefix = std::string(short_name(type)) + ": ";
    auto head = source.read_vec(0, iff_header_size);
    if (!head) return parse_error(prefix + "file header cut short");
    IffLayout layout;
    layout.big_endian = type == ContainerType::Aiff;
    const ByteView h = *head;
    const bool known = layout.big_endian ? has_at(h, 0, "FORM") && (has_at(h, 8, "AIFF") || has_at(h, 8, "AIFC"))
                                         : has_at(h, 0, "RIFF") && has_at(h, 8, "WAVE");
    if (!known) return parse_error(prefix + "not a " + std::string(short_name(type)) + " file");
    layout.end = std::min<uint64_t>(uint64_t(iff_size(layout, h.data() + 4)) + 8, source.size());
    if (layout.end < iff_header_size) return parse_error(prefix + "invalid container size");

    uint64_t at = iff_header_size;
    while (layout.end - at >= chunk_header_size) {
        if (layout.chunks.size() == max_chunks) return parse_error(prefix + "too many chunks");
        auto header = source.read_vec(at, chunk_header_size);
        if (!header) return header.error();
        IffChunk chunk;
        chunk.id = to_string(ByteView(*header).first(4));
        chunk.offset = at;
        chunk.size = iff_size(layout, header->data() + 4);
        if (chunk.data_offset() + chunk.size > layout.end) {
            if (chunk.id != (layout.big_endian ? "SSND" : "data"))
                return parse_error(prefix + "chunk '" + chunk.id + "' runs past the end");
            chunk.size = uint32_t(layout.end - chunk.data_offset());  // the container's end is below 2^32 + 8
            layout.audio_cut = true;
        }
        const uint64_t data_end = chunk.data_offset() + chunk.size;
        chunk.end = data_end + (chunk.size & 1);
        if (chunk.end > layout.end) {
            chunk.end = layout.end;
            layout.pad_missing = true;
        }
        at = chunk.end;
        layout.chunks.push_back(std::move(chunk));
    }
    layout.chunks_end = at;
    return layout;
}

}  // namespace melotag::engine
