/*
 * Builds small FLAC in Ogg streams in memory, and loads two fixtures, to test detection, parsing
 * and rewriting of the comment packet. comment_block makes that packet, flac_stream puts it
 * between an identification packet and an audio packet, and the engine then reads or writes the
 * resulting bytes. packets_of takes a stream apart again, so a rewrite is compared by packets and
 * not by page bytes. The last test sends broken second packets down the same path and expects both
 * reading and writing to fail.
 */
#include <string>
#include <vector>

#include "check.h"
#include "engine_helpers.h"
#include "engine/ogg/pages.h"
#include "engine/vorbis/comment.h"

using namespace engine_helpers;

namespace {

// The packets of the first stream, or nothing when a page is faulty.
std::vector<OggPacket> packets_of(ByteView bytes) {
    MemorySource source(bytes);
    PacketAssembler assembler;
    // The offset moves only to the end of the page just read, and a page that fails gives an empty
    // result, not the packets found so far.
    for (uint64_t offset = 0; offset < bytes.size();) {
        auto page = read_page_header(source, offset);
        if (!page || !*page) return {};
        auto body = read_page_body(source, **page);
        if (!body || !assembler.add(**page, *body)) return {};
        offset = (*page)->end();
    }
    return assembler.packets();
}

// FLAC in Ogg: the mapping header with STREAMINFO (8 kHz, stereo, 16000 samples), a
// comment packet starting with `block_header`, then one audio packet.
ByteVec flac_stream(ByteVec comment_packet) {
    ByteVec id = {0x7F, 'F', 'L', 'A', 'C', 1, 0, 0, 1, 'f', 'L', 'a', 'C', 0, 0, 0, 34};
    // Fields are packed across byte borders: 01 F4 0 is the 20-bit rate 8000, the next three bits
    // hold channels minus one (1, so stereo), the next five bits per sample minus one (15, so 16),
    // and 3E 80 is 16000 samples.
    const ByteVec streaminfo = {0x10, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xF4, 0x02, 0xF0, 0, 0, 0x3E, 0x80};
    append(id, streaminfo);
    // The 18 bytes above and these 16 make up the 34 that the block header declares.
    id.resize(id.size() + 16, 0);
    OggPacket first, second, audio;
    first.data = std::move(id);
    second.data = std::move(comment_packet);
    audio.data = ByteVec(200, 0x55);
    audio.granule = 16000;
    ByteVec out;
    for (const ByteVec& page : paginate({first, second}, {9, 0, true, false})) append(out, page);
    for (const ByteVec& page : paginate({audio}, {9, 2, false, true})) append(out, page);
    return out;
}

// length_error changes the declared length but not the body: with 1, the header claims one byte
// more than the packet holds.
ByteVec comment_block(uint8_t header_byte, std::string title, int length_error = 0) {
    Tag tag(TagType::VorbisComment);
    tag.vendor = "v";
    tag.items.push_back(role(ItemKey::Title, std::move(title)));
    const ByteVec body = render_vorbis_comment(tag, true);
    ByteVec packet = {header_byte};
    put_be24(packet, uint32_t(int(body.size()) + length_error));
    append(packet, body);
    return packet;
}

}  // namespace

TEST_CASE("ogg flac: detected by its mapping header, properties from its STREAMINFO") {
    const ByteVec file = read_fixture("oggflac/plain.oga");
    MemorySource source(file);
    auto type = detect_container(source);
    CHECK(type && *type == ContainerType::OggFlac);
    const ParsedFile parsed_file = parsed(file);
    CHECK(parsed_file.properties.sample_rate == 8000 && parsed_file.properties.channels == 1);
    CHECK(parsed_file.properties.duration_ms == 200);
    CHECK(parsed_file.tags.size() == 1 && parsed_file.tags[0].type == TagType::VorbisComment);
    CHECK(parsed_file.tags[0].vendor.find("libFLAC") != std::string::npos);
    CHECK(parsed_file.properties.codec == "FLAC" && parsed_file.properties.bits_per_sample == 16);

    // An encoder that could not seek back left the length out: the last granule gives it.
    const ParsedFile streamed = parsed(read_fixture("oggflac/ffmpeg.oga"));
    CHECK(streamed.properties.sample_count == 1600 && streamed.properties.duration_ms == 200);

    const ParsedFile synthetic = parsed(flac_stream(comment_block(0x84, "T")));
    CHECK(synthetic.container == ContainerType::OggFlac);
    CHECK(synthetic.properties.sample_rate == 8000 && synthetic.properties.channels == 2);
    CHECK(synthetic.properties.duration_ms == 2000);
    CHECK(text_of(find(synthetic, TagType::VorbisComment), ItemKey::Title) == "T");
}

TEST_CASE("ogg flac: the comment block is rewritten with its new length and its last-block flag") {
    // Both bytes are block type 4, with and without the last-block bit 0x80, so a writer that
    // hard-coded either one would fail the other round.
    for (uint8_t header : {uint8_t(0x84), uint8_t(0x04)}) {
        const ByteVec original = flac_stream(comment_block(header, "old"));
        Tag tag(TagType::VorbisComment);
        // 70,000 bytes exceed the 65,025 that one Ogg page can carry, so the new packet must span
        // pages, and they exceed 16 bits, so the third length byte is needed too.
        tag.items.push_back(role(ItemKey::Title, std::string(70'000, 't')));
        auto result = written(original, ContainerType::OggFlac, tag);
        CHECK(bool(result));
        if (!result) continue;
        const auto before = packets_of(original), after = packets_of(*result);
        CHECK(before.size() == 3 && after.size() == 3);
        // The indexing below needs three packets; packets_of returns none for a faulty stream.
        if (after.size() != 3 || before.size() != 3) continue;
        CHECK(after[0].data == before[0].data);
        CHECK(after[2].data == before[2].data && after[2].granule == before[2].granule);
        const ByteVec& block = after[1].data;
        CHECK(block[0] == header);
        // The length leaves out the block's own four header bytes, hence the 4.
        CHECK(be24(block.data() + 1) + 4 == block.size());
        // The stream's vendor stays when the new tag brings none.
        auto reread = parse_vorbis_comment(ByteView(block).subspan(4), true);
        CHECK(reread && reread->vendor == "v" && text_of(&*reread, ItemKey::Title) == tag.items[0].text);
    }
}

TEST_CASE("ogg flac: a second packet that is no comment block is refused, read or written") {
    // In turn: block type 1 in place of 4, a declared length one byte too long, and a packet too
    // short for the four-byte block header.
    const std::vector<ByteVec> faulty = {
        comment_block(0x81, "padding, not a comment"),
        comment_block(0x84, "length past the packet", 1),
        {0x84, 0},
    };
    for (const ByteVec& packet : faulty) {
        const ByteVec file = flac_stream(packet);
        CHECK(!parse(file));
        CHECK(!written(file, ContainerType::OggFlac, Tag(TagType::VorbisComment)));
    }
}
