/*
 * Checks the Ogg page layer and the comment rewrite on streams built in memory. vorbis_stream lays
 * packets out with paginate, write_ogg_tag changes the result inside a MemorySource, and take()
 * hands the new bytes back. Results are then read in two ways: parse_ogg gives the tags, while
 * all_pages splits the bytes into pages so that sequence numbers, granules, flags and bodies can
 * be compared before and after. Damaged and cut copies of a good stream must be refused by
 * parse_ogg.
 */
#include <string>
#include <vector>

#include "check.h"
#include "engine/core/container.h"
#include "engine/ogg/pages.h"
#include "engine/vorbis/comment.h"

using namespace melotag::engine;

namespace {

// The body is an owned copy, so the pages can still be compared after the source they were read
// from is gone.
struct ReadPage {
    OggPage page;
    ByteVec body;
};

// Every page of the bytes, each checked against its CRC; empty on any fault.
std::vector<ReadPage> all_pages(ByteView bytes) {
    MemorySource source(bytes);
    std::vector<ReadPage> pages;
    uint64_t offset = 0;
    while (offset < bytes.size()) {
        auto page = read_page_header(source, offset);
        if (!page || !*page) return {};
        auto body = read_page_body(source, **page);
        if (!body) return {};
        // The end offset has to be taken before the next line moves the page away.
        offset = (*page)->end();
        pages.push_back({std::move(**page), std::move(body.value())});
    }
    return pages;
}

// Header packets keep granule 0; the rewrite test relies on this to tell them from audio.
OggPacket packet_of(ByteVec data, uint64_t granule = 0) {
    OggPacket packet;
    packet.data = std::move(data);
    packet.granule = granule;
    return packet;
}

// filled(3, 9) gives 9, 40, 71. The odd step makes any 256 neighbouring bytes differ, so data
// shifted by one 255-byte lacing segment does not compare equal.
ByteVec filled(size_t size, uint8_t seed) {
    ByteVec bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 31);
    return bytes;
}

ByteVec vorbis_comment_packet(const std::string& title) {
    Tag tag(TagType::VorbisComment);
    tag.vendor = "test vendor";
    Item item;
    item.key = ItemKey::Title;
    item.text = title;
    tag.items.push_back(item);
    ByteVec packet = {3, 'v', 'o', 'r', 'b', 'i', 's'};
    append(packet, render_vorbis_comment(tag, true));
    // Vorbis ends the comment header with a framing bit, which must be set.
    packet.push_back(1);
    return packet;
}

// An Ogg Vorbis-shaped stream: the identification header alone on the first page, the
// comment and the setup header sharing pages, then audio pages; optionally a second
// stream's pages woven in.
ByteVec vorbis_stream(const std::string& title, bool with_second_stream) {
    // After the type byte and the name come version 0, one channel and the rate 0x1F40, or 8000,
    // in little-endian order; zeros fill up the header's 30 bytes.
    ByteVec id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1, 0x40, 0x1F, 0, 0};
    id.resize(30, 0);
    ByteVec setup = {5, 'v', 'o', 'r', 'b', 'i', 's'};
    append(setup, filled(600, 9));
    ByteVec out;
    // The braces hold the serial, the first sequence number, and whether these pages begin and end
    // the stream.
    for (const ByteVec& page : paginate({packet_of(id)}, {77, 0, true, false})) append(out, page);
    if (with_second_stream) {
        // Ogg wants the first pages of all multiplexed streams ahead of any other page, so this
        // one goes before the comment page.
        for (const ByteVec& page : paginate({packet_of(filled(40, 1))}, {99, 0, true, false})) append(out, page);
    }
    for (const ByteVec& page : paginate({packet_of(vorbis_comment_packet(title)), packet_of(setup)}, {77, 1, false, false})) {
        append(out, page);
    }
    // The next number for serial 77 is its page count so far. With one page for comment and setup
    // that is 2; the second stream's single page makes the total 3, hence the decrement.
    uint32_t sequence = uint32_t(all_pages(out).size());
    if (with_second_stream) --sequence;
    for (int i = 0; i < 3; ++i) {
        const bool last = i == 2;
        // The number rises once per call, which is right because 300 bytes fit on one page. The
        // granules are 1000, 2000 and 3000.
        for (const ByteVec& page :
             paginate({packet_of(filled(300, uint8_t(i)), 1000u * (i + 1))}, {77, sequence++, false, last})) {
            append(out, page);
        }
        if (with_second_stream) {
            for (const ByteVec& page : paginate({packet_of(filled(20, 5), 5)}, {99, uint32_t(i + 1), false, last})) {
                append(out, page);
            }
        }
    }
    return out;
}

// Failures come back as marker texts, so a comparison with the expected title fails without a
// separate check.
std::string title_of(ByteView file) {
    MemorySource source(file);
    auto parsed = parse_ogg(source, ContainerType::Vorbis);
    if (!parsed || parsed->tags.empty()) return "<unreadable>";
    for (const Item& item : parsed->tags[0].items) {
        if (item.key == ItemKey::Title) return item.text;
    }
    return "<none>";
}

// Sequence numbers of each stream run on without a gap.
bool sequences_continuous(const std::vector<ReadPage>& pages) {
    std::vector<std::pair<uint32_t, uint32_t>> next;  // serial, expected sequence
    for (const ReadPage& p : pages) {
        auto it = std::find_if(next.begin(), next.end(), [&](auto& n) { return n.first == p.page.serial; });
        if (it == next.end()) {
            // A serial seen for the first time must start at 0, and its next page is then expected
            // to be 1.
            if (p.page.sequence != 0) return false;
            next.push_back({p.page.serial, 1});
        } else if (p.page.sequence != it->second++) {
            // The condition above also advances the expected number, so 0, 1, 3 fails at the 3,
            // where 2 was due.
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_CASE("ogg CRC is the unreflected 0x04C11DB7 CRC starting at 0") {
    const std::string check = "123456789";
    // The customary check string for CRCs. The common reflected CRC-32 would give 0xCBF43926 for
    // it.
    CHECK(ogg_crc(ByteView(reinterpret_cast<const uint8_t*>(check.data()), check.size())) == 0x89A1897Fu);
    CHECK(ogg_crc(ByteView()) == 0);
}

TEST_CASE("ogg pagination laces packets of every size and reassembles them") {
    // A packet ends with a lacing value below 255, so a multiple of 255 needs an extra 0. A page
    // holds 255 values: 65,024 bytes just fit, while 65,025 need a 256th value and so a second
    // page.
    const std::vector<size_t> sizes = {0, 1, 254, 255, 256, 510, 255 * 255 - 1, 255 * 255, 255 * 255 + 1, 70'000, 300'000};
    for (size_t size : sizes) {
        // The short second packet shows that the end of the first was found: a lost boundary would
        // join the two.
        const std::vector<OggPacket> packets = {packet_of(filled(size, 3), 0), packet_of(filled(10, 4), 0)};
        ByteVec file;
        const auto pages = paginate(packets, {5, 1, false, false});
        for (const ByteVec& page : pages) append(file, page);
        const auto read = all_pages(file);
        CHECK(read.size() == pages.size());
        PacketAssembler assembler;
        for (size_t i = 0; i < read.size(); ++i) {
            const OggPage& page = read[i].page;
            CHECK(page.sequence == 1 + i && page.serial == 5);
            CHECK(page.lacing.size() <= 255);
            const bool packet_ends = !page.lacing.empty() && page.lacing.back() < 255;
            const bool any_ends = std::any_of(page.lacing.begin(), page.lacing.end(), [](uint8_t l) { return l < 255; });
            // The granule belongs to a packet that ends on the page. A page filled by the middle
            // of a long packet must carry the "no granule" value, and other pages must not.
            CHECK(any_ends == (page.granule != ogg_no_granule));
            if (i + 1 == read.size()) CHECK(packet_ends);
            CHECK(assembler.add(page, read[i].body));
        }
        CHECK(!assembler.in_packet());
        CHECK(assembler.packets().size() == 2);
        if (assembler.packets().size() == 2) {
            CHECK(assembler.packets()[0].data == packets[0].data);
            CHECK(assembler.packets()[1].data == packets[1].data);
        }
    }
}

TEST_CASE("ogg comment rewrite repaginates, renumbers later pages and keeps the audio") {
    for (bool multiplexed : {false, true}) {
        const ByteVec original = vorbis_stream("short", multiplexed);
        CHECK(title_of(original) == "short");
        const auto before = all_pages(original);
        CHECK(!before.empty() && sequences_continuous(before));

        MemorySource target(original);
        Tag tag(TagType::VorbisComment);
        Item item;
        item.key = ItemKey::Title;
        // More than the 65,025 bytes a page can hold, so the comment spreads over further pages
        // and the later pages of its stream need new numbers.
        item.text = std::string(70'000, 'x');
        tag.items.push_back(item);
        CHECK(bool(write_ogg_tag(target, ContainerType::Vorbis, tag)));
        const ByteVec grown = target.take();
        CHECK(title_of(grown) == item.text);
        const auto after = all_pages(grown);
        CHECK(after.size() > before.size());
        CHECK(sequences_continuous(after));

        // Audio pages and the other stream's pages keep their bodies, granules and flags.
        auto audio = [](const std::vector<ReadPage>& pages) {
            std::vector<std::tuple<uint32_t, uint64_t, uint8_t, ByteVec>> out;
            for (const ReadPage& p : pages) {
                // Granule 0 marks the header pages, whose layout may change. The sequence number
                // is left out of the tuple because the rewrite has to alter it.
                if (p.page.granule != 0 && p.page.granule != ogg_no_granule) out.emplace_back(p.page.serial, p.page.granule, p.page.flags, p.body);
            }
            return out;
        };
        CHECK(audio(after) == audio(before));

        // The empty tag keeps the vendor; writing it twice gives the same bytes.
        MemorySource cleared(grown);
        CHECK(bool(write_ogg_tag(cleared, ContainerType::Vorbis, Tag(TagType::VorbisComment))));
        const ByteVec once = cleared.take();
        MemorySource again(once);
        CHECK(bool(write_ogg_tag(again, ContainerType::Vorbis, Tag(TagType::VorbisComment))));
        CHECK(again.take() == once);
        const auto shrunk = all_pages(once);
        // With the long title gone, the page count returns to that of the original stream.
        CHECK(shrunk.size() == before.size() && sequences_continuous(shrunk));
        CHECK(audio(shrunk) == audio(before));
        MemorySource reread(once);
        auto parsed = parse_ogg(reread, ContainerType::Vorbis);
        // The tags written here set no vendor, so this text was carried over from the comment
        // packet that vorbis_stream built.
        CHECK(bool(parsed) && parsed->tags.size() == 1 && parsed->tags[0].items.empty() &&
              parsed->tags[0].vendor == "test vendor");
    }
}

TEST_CASE("ogg streams with broken pages are rejected") {
    const ByteVec good = vorbis_stream("t", false);
    const auto pages = all_pages(good);
    CHECK(pages.size() >= 3);
    // The offsets below come from the second and third pages, so fewer pages must not get that
    // far.
    if (pages.size() < 3) return;
    const size_t comment_page = pages[1].page.offset;
    struct Flip {
        size_t offset;
        uint8_t mask;
    };
    // Offsets within a page: the pattern at 0, the version at 4, the flags at 5 and the CRC at 22.
    // The lacing values start at 27, and with four of them the body begins at 31, so 40 lies
    // inside it.
    const std::vector<Flip> flips = {
        {comment_page, 0x10},               // capture pattern
        {comment_page + 4, 0x01},           // version
        {comment_page + 5, ogg_continued},  // continues a packet that is not there
        {comment_page + 22, 0xFF},          // CRC
        {comment_page + 40, 0xEE},          // a body byte
        {5, ogg_first},                     // the stream has no first page
    };
    for (const Flip& c : flips) {
        ByteVec bad = good;
        // XOR with a mask that is not zero is sure to change the byte, whatever it held.
        bad[c.offset] ^= c.mask;
        MemorySource source(bad);
        CHECK(!parse_ogg(source, ContainerType::Vorbis));
    }
    // Each cut falls inside a page. The first page is 27 + 1 + 30 = 58 bytes long, so 10 cuts its
    // header and 40 its body; the last cut takes one byte off the comment page.
    for (size_t cut : {size_t(10), size_t(40), comment_page + 30, size_t(pages[2].page.offset - 1)}) {
        MemorySource source(ByteView(good).first(cut));
        CHECK(!parse_ogg(source, ContainerType::Vorbis));
    }
    // The stream is intact here, but the caller asks for another codec than the one its first
    // packet names.
    MemorySource wrong_codec(good);
    CHECK(!parse_ogg(wrong_codec, ContainerType::Opus));
}
