/*
 * Maps a WAV or AIFF file into a list of chunks while reading only headers and, for RF64 and BW64,
 * the ds64 body. walk_iff checks the container header, loads ds64 before it needs a size, settles
 * where the container ends, then steps from header to header. Sizes pass through one lambda that
 * swaps the all-ones marker for the 64-bit value, so the bounds checks see the resolved number.
 * The resulting chunks are in file order and none reaches past the container's end.
 */
#include "chunks.h"

#include <optional>
#include <utility>

namespace melotag::engine {

namespace {

// Real files hold a handful of chunks; this only bounds what a hostile file can make us keep.
constexpr size_t max_chunks = 65536;

constexpr size_t ds64_minimum = 28, ds64_table_entry = 12;

struct Ds64 {
    uint64_t container_size = 0, data_size = 0;
    std::vector<std::pair<std::string, uint64_t>> table;  // other chunks' sizes, by id
};

Result<Ds64> read_ds64(ByteSource& source, const std::string& prefix) {
    auto head = source.read_vec(iff_header_size, chunk_header_size);
    if (!head || !has_at(*head, 0, "ds64") || le32(head->data() + 4) < ds64_minimum)
        return parse_error(prefix + "no valid ds64 chunk");
    // The minimum checked above covers the fixed fields read below, up to byte 28. Reading stops
    // at 65536 bytes, so at most (65536 - 28) / 12 = 5459 table entries are kept, whatever the
    // entry count claims.
    auto body = source.read_vec(iff_header_size + chunk_header_size, std::min<uint64_t>(le32(head->data() + 4), 1 << 16));
    if (!body) return parse_error(prefix + "no valid ds64 chunk");
    const ByteView b = *body;
    Ds64 ds64{le64(b.data()), le64(b.data() + 8), {}};
    const uint32_t entries = le32(b.data() + 24);
    for (size_t i = 0, at = ds64_minimum; i < entries && at + ds64_table_entry <= b.size(); ++i, at += ds64_table_entry)
        ds64.table.emplace_back(to_string(b.subspan(at, 4)), le64(b.data() + at + 4));
    return ds64;
}

}  // namespace

Result<IffLayout> walk_iff(ByteSource& source, ContainerType type) {
    const std::string prefix = std::string(short_name(type)) + ": ";
    auto head = source.read_vec(0, iff_header_size);
    if (!head) return parse_error(prefix + "file header cut short");
    IffLayout layout;
    layout.big_endian = type == ContainerType::Aiff;
    const ByteView h = *head;
    layout.ds64 = !layout.big_endian && (has_at(h, 0, "RF64") || has_at(h, 0, "BW64"));
    const bool known = layout.big_endian ? has_at(h, 0, "FORM") && (has_at(h, 8, "AIFF") || has_at(h, 8, "AIFC"))
                                         : (has_at(h, 0, "RIFF") || layout.ds64) && has_at(h, 8, "WAVE");
    if (!known) return parse_error(prefix + "not a " + std::string(short_name(type)) + " file");
    std::optional<Ds64> ds64;
    if (layout.ds64) {
        auto read = read_ds64(source, prefix);
        if (!read) return read.error();
        ds64 = std::move(*read);
    }
    // A size field of all ones in RF64 stands for the size ds64 gives.
    const auto sized = [&](std::string_view id, uint32_t field) -> uint64_t {
        if (!ds64 || field != ds64_size_marker) return field;
        if (id == "RF64" || id == "BW64") return ds64->container_size;
        if (id == "data") return ds64->data_size;
        for (const auto& [entry, size] : ds64->table) {
            if (entry == id) return size;
        }
        // With no table entry for the id, the field is taken literally and has to pass the same
        // bounds check as other sizes.
        return field;
    };
    const uint64_t declared = sized(to_string(h.first(4)), iff_size(layout, h.data() + 4));
    // The comparison subtracts from the file size because declared + 8 could wrap with a 64-bit
    // size. In a 1000-byte file, 900 gives an end of 908 and 2000 gives 1000.
    layout.end = declared > source.size() - 8 ? source.size() : declared + 8;
    if (layout.end < iff_header_size) return parse_error(prefix + "invalid container size");

    uint64_t at = iff_header_size;
    while (layout.end - at >= chunk_header_size) {
        if (layout.chunks.size() == max_chunks) return parse_error(prefix + "too many chunks");
        auto header = source.read_vec(at, chunk_header_size);
        if (!header) return header.error();
        IffChunk chunk;
        chunk.id = to_string(ByteView(*header).first(4));
        chunk.offset = at;
        chunk.size = sized(chunk.id, iff_size(layout, header->data() + 4));
        if (chunk.size > layout.end - chunk.data_offset()) {
            // Only the audio chunk may overrun. Once clamped it reaches layout.end and the loop
            // stops, so audio_cut implies that it is the last chunk, which write_id3 relies on
            // when it takes chunks.back().
            if (chunk.id != (layout.big_endian ? "SSND" : "data"))
                return parse_error(prefix + "chunk '" + chunk.id + "' runs past the end");
            chunk.size = layout.end - chunk.data_offset();
            layout.audio_cut = true;
        }
        const uint64_t data_end = chunk.data_offset() + chunk.size;
        // Five data bytes at 20 end at 25, so the next header is at 26. If the container ends at
        // 25, the end is pulled back to it, which also keeps the subtraction in the loop condition
        // from wrapping.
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
