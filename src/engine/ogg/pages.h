// Ogg pages: reading their headers, checking their CRC, reassembling packets from their
// segments, and laying packets out on new pages.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "engine/core/result.h"
#include "engine/core/stream.h"

namespace melotag::engine {

constexpr uint8_t ogg_continued = 0x01;  // the page starts inside a packet
constexpr uint8_t ogg_first = 0x02;      // first page of a logical stream
constexpr uint8_t ogg_last = 0x04;       // last page of a logical stream
constexpr size_t ogg_header_length = 27;
constexpr uint64_t ogg_no_granule = ~uint64_t(0);  // no packet ends on the page

struct OggPage {
    uint64_t offset = 0;
    uint8_t flags = 0;
    uint64_t granule = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    ByteVec lacing;
    uint64_t body_length = 0;

    uint64_t length() const { return ogg_header_length + lacing.size() + body_length; }
    uint64_t end() const { return offset + length(); }
    bool continued() const { return flags & ogg_continued; }
};

// CRC-32 of the page with its CRC field zeroed: polynomial 0x04C11DB7, not reflected, start 0.
uint32_t ogg_crc(ByteView page);

// The page header at `offset`; nullopt when no page starts there (end of the pages).
// A page that starts but does not fit in the source, or has an unknown version, is an error.
Result<std::optional<OggPage>> read_page_header(ByteSource& source, uint64_t offset);

// The page's body, after checking the whole page against its CRC.
Result<ByteVec> read_page_body(ByteSource& source, const OggPage& page);

// The page at `offset`, or where junk stands there instead, the first page after it whose
// CRC checks, searched up to `reach` bytes on; nullopt at the end of the pages.
Result<std::optional<OggPage>> next_page(ByteSource& source, uint64_t offset, uint64_t reach);

// Sets a page's sequence number and recomputes its CRC.
void renumber_page(std::span<uint8_t> page, uint32_t sequence);

struct OggPacket {
    ByteVec data;
    size_t first_page = 0, last_page = 0;  // indexes of the pages fed to the assembler
    uint64_t granule = 0;                  // of the page on which the packet ends
};

// Joins the segments of one logical stream's pages, in order, into packets.
class PacketAssembler {
public:
    // False when the page's continued flag contradicts the packet in progress.
    bool add(const OggPage& page, ByteView body);
    bool in_packet() const { return open_; }
    const std::vector<OggPacket>& packets() const { return packets_; }

private:
    std::vector<OggPacket> packets_;
    OggPacket partial_;
    bool open_ = false;
    size_t pages_ = 0;
};

struct PageRun {
    uint32_t serial = 0;
    uint32_t first_sequence = 0;
    bool starts_stream = false;  // the run's first page is the stream's first: flagged, and
                                 // the first packet (the codec's identification) stands alone
    bool ends_stream = false;
};

// Lays packets out on pages with 255-byte lacing and at most 255 segments a page; packets
// share pages, and the last page ends with the last packet. Pages where no packet ends
// carry no granule position.
std::vector<ByteVec> paginate(const std::vector<OggPacket>& packets, const PageRun& run);

}  // namespace melotag::engine
