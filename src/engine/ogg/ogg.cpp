// Ogg Vorbis, Opus, Speex and FLAC: the Vorbis Comment is the second packet of the first
// logical stream, wrapped in each codec's own framing (in FLAC, a metadata block header). Writing lays out anew only the
// pages that held it (and the packets sharing them), then renumbers the stream's later pages.
// This folder, ogg/, holds Ogg's pages, streams and properties; it uses core/, vorbis/ and, for the
// STREAMINFO of FLAC in Ogg, flac/streaminfo.h.
#include <algorithm>
#include <array>
#include <string_view>

#include "engine/core/container.h"
#include "engine/flac/streaminfo.h"
#include "engine/vorbis/comment.h"
#include "pages.h"
#include "properties.h"

namespace melotag::engine {

namespace {

struct CodecFraming {
    ContainerType type;
    std::string_view id_magic;       // starts the identification header
    std::string_view comment_magic;  // stands before the comment body
    bool framing_bit;                // a byte with bit 0 set ends the comment packet
    bool flac_block;                 // the comment packet is a FLAC metadata block
};

constexpr std::array<CodecFraming, 4> codecs = {{
    {ContainerType::Vorbis, "\x01vorbis", "\x03vorbis", true, false},
    {ContainerType::Opus, "OpusHead", "OpusTags", false, false},
    {ContainerType::Speex, "Speex   ", "", false, false},
    {ContainerType::OggFlac, "\x7F" "FLAC", "", false, true},
}};

// FLAC in Ogg: the mapping header (0x7F "FLAC", version, header count, "fLaC") and the
// STREAMINFO block with its header; later header packets are metadata blocks.
constexpr size_t flac_mapping_length = 13, flac_block_header = 4;
constexpr uint8_t flac_comment_block = 4;
constexpr uint32_t flac_max_block = 0xFFFFFF;

const CodecFraming* framing_for(ContainerType type) {
    for (const auto& codec : codecs) {
        if (codec.type == type) return &codec;
    }
    return nullptr;
}

Error malformed() { return parse_error("Reading: Expected a tag, found invalid data"); }

// Junk between pages is stepped over up to this far.
constexpr uint64_t resync_reach = 1 << 20;

struct HeaderPages {
    std::vector<OggPage> pages;         // of the codec's logical stream, from its first page
    std::vector<OggPacket> packets;     // complete packets of those pages
    std::vector<OggPage> foreign;       // other streams' pages among them
    PacketAssembler assembler;          // where the reading stopped, to go on from there
    uint64_t end = 0;                   // after the last page read
    bool byte_positions = false;        // another stream (a Skeleton index) holds byte offsets into the file
};

// A Skeleton's first packet: "fishead\0", then its major version; from version 4 on it
// holds the segment's length and an index of byte offsets.
bool holds_byte_positions(ByteView first_packet) {
    return has_at(first_packet, 0, std::string_view("fishead\0", 8)) && first_packet.size() >= 10 && le16(&first_packet[8]) >= 4;
}

// Reads the codec's logical stream's pages until its comment packet is complete; with
// `to_page_end`, on until a page ends where a packet ends, so that the pages read hold
// whole packets only. Every stream starts with its first page before any other page, so
// the codec's stream is the first whose first page opens with the codec's magic; streams
// before it (a Skeleton, a video stream) are other streams.
Result<HeaderPages> read_header_pages(ByteSource& source, const CodecFraming& codec, bool to_page_end) {
    HeaderPages headers;
    PacketAssembler& assembler = headers.assembler;
    std::optional<uint32_t> serial;
    uint64_t offset = 0;
    // Each page moves the offset forward by at least its header: the source bounds the loop.
    while (true) {
        auto page = next_page(source, offset, resync_reach);
        if (!page) return page.error();
        if (!*page) return malformed();
        OggPage& current = **page;
        const bool resynchronised = current.offset != offset;
        offset = current.end();
        if (!serial) {
            if (!(current.flags & ogg_first)) return malformed();
            auto body = read_page_body(source, current);
            if (!body) return body.error();
            if (!has_at(*body, 0, codec.id_magic)) {
                if (holds_byte_positions(*body)) headers.byte_positions = true;
                headers.foreign.push_back(std::move(current));
                continue;
            }
            serial = current.serial;
            if (!assembler.add(current, *body)) return malformed();
            headers.pages.push_back(std::move(current));
            continue;
        }
        if (current.serial != *serial) {
            headers.foreign.push_back(std::move(current));
            continue;
        }
        // A page lost in the junk leaves a gap in the numbers.
        if ((current.flags & ogg_first) || (resynchronised && current.sequence != headers.pages.back().sequence + 1))
            return malformed();
        auto body = read_page_body(source, current);
        if (!body) return body.error();
        if (!assembler.add(current, *body)) return malformed();
        headers.pages.push_back(std::move(current));
        const bool comment_done = assembler.packets().size() >= 2;
        if (comment_done && (!to_page_end || !assembler.in_packet())) break;
        if (headers.pages.back().flags & ogg_last) return malformed();
    }
    headers.end = offset;
    headers.packets = assembler.packets();
    return headers;
}

struct CommentPacket {
    ByteVec lead;     // what stands before the comment: the codec's magic or block header
    ByteView body;    // the Vorbis Comment itself
    ByteVec framing;  // what follows it in the packet
    size_t framing_in_block = 0;  // of the framing, the bytes the FLAC block's length counts
};

Result<CommentPacket> split_comment_packet(const CodecFraming& codec, const ByteVec& packet) {
    size_t lead = codec.comment_magic.size();
    size_t block_end = packet.size();
    if (codec.flac_block) {
        if (packet.size() < flac_block_header || (packet[0] & 0x7F) != flac_comment_block) return malformed();
        lead = flac_block_header;
        const uint32_t length = be24(packet.data() + 1);
        if (length > packet.size() - lead) return malformed();
        block_end = lead + length;
    } else if (!has_at(packet, 0, codec.comment_magic)) {
        return malformed();
    }
    const ByteView rest = ByteView(packet).subspan(lead, block_end - lead);
    auto length = vorbis_comment_length(rest);
    if (!length) return length.error();
    CommentPacket parts{ByteVec(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(lead)), rest.first(*length),
                        ByteVec(packet.begin() + static_cast<std::ptrdiff_t>(lead + *length), packet.end()),
                        block_end - lead - *length};
    if (codec.framing_bit) {
        if (parts.framing.empty()) parts.framing.push_back(1);
        parts.framing[0] |= 1;
    }
    return parts;
}

// The comment packet again, around a new comment body.
Result<ByteVec> join_comment_packet(const CodecFraming& codec, const CommentPacket& old, ByteView body) {
    ByteVec packet = old.lead;
    if (codec.flac_block) {
        const uint64_t length = body.size() + old.framing_in_block;
        if (length > flac_max_block) return write_error("OggFlac: Attempted to read/write an abnormally large amount of data");
        packet.resize(1);
        put_be24(packet, uint32_t(length));
    }
    append(packet, body);
    append(packet, old.framing);
    return packet;
}

// After the page count of the stream changed by `shift`, the stream's later pages take
// their new sequence numbers; other streams' pages stay as they are.
Status renumber_later_pages(ByteTarget& target, uint64_t offset, uint32_t serial, uint32_t shift) {
    while (true) {
        auto page = next_page(target, offset, target.size());
        // A page cut short at the end of the file has no number left to fix.
        if (!page) return page.error().kind == ErrorKind::Io ? Status(page.error()) : ok();
        if (!*page) return ok();  // the end of the pages
        const OggPage& current = **page;
        if (current.serial == serial) {
            // A new link of a chain that reuses the serial number starts its own count.
            if (current.flags & ogg_first) return ok();
            auto bytes = target.read_vec(current.offset, current.length());
            if (!bytes) return bytes.error();
            renumber_page(*bytes, current.sequence + shift);
            // Only the sequence number and the CRC after it change.
            constexpr size_t changed_at = 18, changed = 8;
            if (auto s = target.patch(current.offset + changed_at, ByteView(*bytes).subspan(changed_at, changed)); !s) return s;
            if (current.flags & ogg_last) return ok();
        }
        offset = current.end();
    }
}

}  // namespace

Result<ParsedFile> parse_ogg(ByteSource& source, ContainerType type) {
    const CodecFraming* codec = framing_for(type);
    if (!codec) return malformed();
    auto headers = read_header_pages(source, *codec, false);
    if (!headers) return headers.error();
    const auto& packets = headers->packets;
    if (!has_at(packets[0].data, 0, codec->id_magic)) return malformed();
    auto comment = split_comment_packet(*codec, packets[1].data);
    if (!comment) return comment.error();
    auto tag = parse_vorbis_comment(comment->body, true);
    if (!tag) return tag.error();

    ParsedFile parsed;
    parsed.container = type;
    parsed.properties = read_ogg_properties(source, type, {&headers->pages, &headers->assembler, headers->end});
    parsed.tags.push_back(std::move(tag.value()));
    return parsed;
}

Status write_ogg_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    const CodecFraming* codec = framing_for(type);
    if (!codec || tag.type != TagType::VorbisComment) {
        return write_error("Attempted to write a tag to a format that does not support it");
    }
    auto scanned = read_header_pages(target, *codec, true);
    if (!scanned) return scanned.error();
    HeaderPages& headers = scanned.value();
    std::vector<OggPacket>& packets = headers.packets;
    auto old_comment = split_comment_packet(*codec, packets[1].data);
    if (!old_comment) return old_comment.error();

    // A new tag brings no vendor of its own; the stream keeps the one it has.
    Tag written = tag;
    if (written.vendor.empty()) {
        auto old_tag = parse_vorbis_comment(old_comment->body, false);
        if (!old_tag) return old_tag.error();
        written.vendor = old_tag->vendor;
    }
    auto packet = join_comment_packet(*codec, *old_comment, render_vorbis_comment(written, true));
    if (!packet) return packet.error();
    packets[1].data = std::move(packet.value());

    // The pages to lay out anew: from the first page that holds part of the comment, back
    // to where a packet starts a page, up to the last page read (which ends a packet).
    size_t first_packet = 1;
    while (first_packet > 0 && packets[first_packet - 1].last_page >= packets[first_packet].first_page) --first_packet;
    const size_t first_page = packets[first_packet].first_page;
    const OggPage& region_start = headers.pages[first_page];
    const OggPage& region_end = headers.pages.back();
    const size_t old_page_count = headers.pages.size() - first_page;

    PageRun run;
    run.serial = region_start.serial;
    run.first_sequence = region_start.sequence;
    run.starts_stream = first_page == 0;
    run.ends_stream = region_end.flags & ogg_last;
    const std::vector<OggPacket> laid_out(packets.begin() + static_cast<std::ptrdiff_t>(first_packet), packets.end());
    ByteVec region;
    const std::vector<ByteVec> pages = paginate(laid_out, run);
    // Other streams' pages among the rewritten ones follow them, in their order, except
    // that their first pages stay beside this stream's first page, before any other page.
    auto append_foreign = [&](bool first_pages) -> Status {
        for (const OggPage& other : headers.foreign) {
            if (other.offset < region_start.offset || other.offset >= region_end.end()) continue;
            if (bool(other.flags & ogg_first) != first_pages) continue;
            auto bytes = target.read_vec(other.offset, other.length());
            if (!bytes) return bytes.error();
            append(region, *bytes);
        }
        return ok();
    };
    const size_t leading = run.starts_stream ? 1 : 0;
    for (size_t i = 0; i < leading; ++i) append(region, pages[i]);
    if (auto s = append_foreign(true); !s) return s;
    for (size_t i = leading; i < pages.size(); ++i) append(region, pages[i]);
    if (auto s = append_foreign(false); !s) return s;

    const uint64_t old_length = region_end.end() - region_start.offset;
    if (headers.byte_positions && region.size() != old_length)
        return write_error(std::string(short_name(type)) + ": the Skeleton's index holds byte positions that a change of size would make wrong");
    if (auto s = target.replace(region_start.offset, old_length, region); !s) return s;
    if (pages.size() == old_page_count) return ok();
    const uint32_t shift = uint32_t(pages.size() - old_page_count);
    return renumber_later_pages(target, region_start.offset + region.size(), run.serial, shift);
}

}  // namespace melotag::engine
