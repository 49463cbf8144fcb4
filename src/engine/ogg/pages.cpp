/*
 * Turns source bytes into checked pages, pages into packets, and packets back into pages. Reading
 * a header only locates a page and sizes it from its lacing table; the CRC is checked when the
 * body is read, or when a page is found by searching through junk. Bodies then go to the assembler
 * in stream order, which carries an unfinished packet from one page to the next. Pagination is the
 * reverse path, and ends each page with the same CRC routine, whose tables are computed at compile
 * time.
 */
#include "pages.h"

#include <algorithm>

namespace melotag::engine {

namespace {

// Entry i is what byte i leaves after its eight bits are shifted out at the top. For i = 1 the bit
// reaches the top after seven shifts and falls out on the eighth, so the entry is the polynomial
// itself, 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

// Slicing by eight: table k advances a byte's contribution by k more bytes, so eight
// bytes cost eight independent lookups instead of a chain of eight.
constexpr std::array<std::array<uint32_t, 256>, 8> make_slice_tables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    tables[0] = crc_table;
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i)
            tables[k][i] = tables[k - 1][i] << 8 ^ crc_table[tables[k - 1][i] >> 24];
    return tables;
}

constexpr auto slice_tables = make_slice_tables();
constexpr size_t crc_offset = 22;
constexpr size_t sequence_offset = 18;
constexpr size_t max_segments = 255;

Error bad_page() { return parse_error("Reading: Expected a tag, found invalid data"); }

// The field has to be zero while the sum runs, because readers compute it over a zeroed field too.
void store_crc(std::span<uint8_t> page) {
    store_le32(page.data() + crc_offset, 0);
    store_le32(page.data() + crc_offset, ogg_crc(page));
}

}  // namespace

uint32_t ogg_crc(ByteView page) {
    uint32_t crc = 0;
    const uint8_t* p = page.data();
    size_t n = page.size();
    const auto& t = slice_tables;
    for (; n >= 8; n -= 8, p += 8) {
        // The running CRC is folded into the first four bytes, most significant first. Byte 0 has
        // seven more bytes after it in the group and so uses table 7; byte 7 has none and uses
        // table 0.
        const uint32_t one = crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        crc = t[7][one >> 24] ^ t[6][one >> 16 & 0xFF] ^ t[5][one >> 8 & 0xFF] ^ t[4][one & 0xFF] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // The up to seven bytes left over go one at a time.
    for (; n > 0; --n, ++p) crc = crc << 8 ^ crc_table[(crc >> 24 ^ *p) & 0xFF];
    return crc;
}

Result<std::optional<OggPage>> read_page_header(ByteSource& source, uint64_t offset) {
    // Fewer than 27 bytes left counts as the end of the pages, not as an error.
    if (!source.contains(offset, ogg_header_length)) return std::optional<OggPage>{};
    uint8_t header[ogg_header_length];
    if (auto s = source.read(offset, header); !s) return s.error();
    if (!has_at(ByteView(header), 0, "OggS")) return std::optional<OggPage>{};
    if (header[4] != 0) return bad_page();
    OggPage page;
    page.offset = offset;
    page.flags = header[5];
    page.granule = le64(header + 6);
    page.serial = le32(header + 14);
    page.sequence = le32(header + sequence_offset);
    auto lacing = source.read_vec(offset + ogg_header_length, header[26]);
    if (!lacing) return lacing.error();
    page.lacing = std::move(lacing.value());
    // The body's size is stored only as the sum of the lacing values: 255, 255, 10 means 520
    // bytes.
    for (uint8_t value : page.lacing) page.body_length += value;
    if (!source.contains(offset, page.length())) return bad_page();
    return std::optional<OggPage>(std::move(page));
}

Result<ByteVec> read_page_body(ByteSource& source, const OggPage& page) {
    // The CRC covers header and lacing as well, so the whole page is read, and the field is zeroed
    // in this copy only.
    auto bytes = source.read_vec(page.offset, page.length());
    if (!bytes) return bytes.error();
    ByteVec& all = bytes.value();
    const uint32_t stored = le32(all.data() + crc_offset);
    store_le32(all.data() + crc_offset, 0);
    if (ogg_crc(all) != stored) return bad_page();
    return ByteVec(all.begin() + static_cast<std::ptrdiff_t>(ogg_header_length + page.lacing.size()), all.end());
}

Result<std::optional<OggPage>> next_page(ByteSource& source, uint64_t offset, uint64_t reach) {
    auto page = read_page_header(source, offset);
    // A page found right at the offset is returned without a CRC check, and an error there is
    // passed on; only when no page starts there does the search begin.
    if (!page || *page || !source.contains(offset, ogg_header_length)) return page;
    constexpr uint64_t chunk = 64 * 1024;
    // Comparing by subtraction keeps a very large reach from overflowing the sum; the header
    // fitting at the offset keeps the subtraction from wrapping.
    const uint64_t end = source.size() - offset - 1 > reach ? offset + 1 + reach : source.size();
    for (uint64_t at = offset + 1; at + ogg_header_length <= end;) {
        // Chunks overlap by three bytes, so a capture pattern across their border is seen.
        const uint64_t length = std::min<uint64_t>(chunk, end - at);
        auto bytes = source.read_vec(at, length);
        if (!bytes) return bytes.error();
        for (size_t i = 0; i + 4 <= bytes->size(); ++i) {
            if (!has_at(*bytes, i, "OggS")) continue;
            auto candidate = read_page_header(source, at + i);
            // A capture pattern can turn up in junk by chance, so a malformed candidate or a wrong
            // CRC just moves the search on. Only an I/O error ends it.
            if (!candidate && candidate.error().kind == ErrorKind::Io) return candidate.error();
            if (!candidate || !*candidate) continue;
            auto body = read_page_body(source, **candidate);
            if (!body && body.error().kind == ErrorKind::Io) return body.error();
            if (body) return candidate;
        }
        if (at + length >= end) break;
        // The loop condition leaves at least 27 bytes to read, so this step still moves forward.
        at += length - 3;
    }
    return std::optional<OggPage>{};
}

void renumber_page(std::span<uint8_t> page, uint32_t sequence) {
    store_le32(page.data() + sequence_offset, sequence);
    store_crc(page);
}

bool PacketAssembler::add(const OggPage& page, ByteView body) {
    // Every page fed takes an index, even a refused one. Callers that look pages up by a packet's
    // page indexes must keep their own list in step.
    const size_t index = pages_++;
    if (page.continued() != open_) return false;
    size_t at = 0;
    for (uint8_t length : page.lacing) {
        if (!open_) {
            partial_ = OggPacket{};
            partial_.first_page = index;
            open_ = true;
        }
        partial_.data.insert(partial_.data.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                             body.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        // A value below 255 ends the packet, so a 510-byte packet is laced 255, 255, 0. If the
        // page's last value is 255, the packet stays open and the next page must be flagged as
        // continued.
        if (length < 255) {
            partial_.last_page = index;
            partial_.granule = page.granule;
            packets_.push_back(std::move(partial_));
            open_ = false;
        }
    }
    return true;
}

// Works in three passes: cuts the packets into segments, assigns the segments to pages, then
// writes out the bytes.
std::vector<ByteVec> paginate(const std::vector<OggPacket>& packets, const PageRun& run) {
    struct PageLayout {
        size_t first_segment = 0, segment_count = 0;
        bool continued = false;
        uint64_t granule = ogg_no_granule;
    };
    struct Segment {
        size_t packet = 0, offset = 0;
        uint8_t length = 0;
        bool ends_packet = false;
    };

    std::vector<Segment> segments;
    for (size_t p = 0; p < packets.size(); ++p) {
        const size_t size = packets[p].data.size();
        for (size_t offset = 0;; offset += 255) {
            const size_t length = std::min<size_t>(255, size - offset);
            // A packet whose size is a multiple of 255, an empty one included, gets a closing
            // segment of length 0; without it the next packet would be read as its continuation.
            segments.push_back({p, offset, uint8_t(length), length < 255});
            if (length < 255) break;
        }
    }

    std::vector<PageLayout> layouts;
    bool inside_packet = false;
    for (size_t s = 0; s < segments.size(); ++s) {
        // A 70000-byte packet alone has 275 segments: 255 fill a first page without a granule
        // position, and 20 go on a second page marked as continued.
        if (layouts.empty() || layouts.back().segment_count == max_segments) {
            layouts.push_back({s, 0, inside_packet, ogg_no_granule});
        }
        PageLayout& page = layouts.back();
        ++page.segment_count;
        inside_packet = !segments[s].ends_packet;
        if (segments[s].ends_packet) {
            // Each packet end overwrites the value, so the page carries the granule position of
            // the last packet ending on it.
            page.granule = packets[segments[s].packet].granule;
            // The identification header has its page to itself.
            if (run.starts_stream && segments[s].packet == 0 && s + 1 < segments.size()) {
                layouts.push_back({s + 1, 0, false, ogg_no_granule});
            }
        }
    }
    if (!layouts.empty() && layouts.back().segment_count == 0) layouts.pop_back();

    std::vector<ByteVec> pages;
    for (size_t i = 0; i < layouts.size(); ++i) {
        const PageLayout& layout = layouts[i];
        ByteVec page;
        append(page, std::string_view("OggS"));
        page.push_back(0);
        uint8_t flags = layout.continued ? ogg_continued : 0;
        if (run.starts_stream && i == 0) flags |= ogg_first;
        if (run.ends_stream && i + 1 == layouts.size()) flags |= ogg_last;
        page.push_back(flags);
        // Low half first, which makes the two writes one 64-bit little-endian field.
        put_le32(page, uint32_t(layout.granule));
        put_le32(page, uint32_t(layout.granule >> 32));
        put_le32(page, run.serial);
        put_le32(page, run.first_sequence + uint32_t(i));
        put_le32(page, 0);
        page.push_back(uint8_t(layout.segment_count));
        for (size_t s = 0; s < layout.segment_count; ++s) page.push_back(segments[layout.first_segment + s].length);
        for (size_t s = 0; s < layout.segment_count; ++s) {
            const Segment& segment = segments[layout.first_segment + s];
            const ByteVec& data = packets[segment.packet].data;
            page.insert(page.end(), data.begin() + static_cast<std::ptrdiff_t>(segment.offset),
                        data.begin() + static_cast<std::ptrdiff_t>(segment.offset + segment.length));
        }
        // Comes last, since the sum covers the lacing and body just appended; the zero written
        // above only holds the field's place.
        store_crc(page);
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace melotag::engine
