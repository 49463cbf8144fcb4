#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "engine/core/container.h"
#include "engine_helpers.h"

using namespace melotag::engine;
using engine_helpers::atom;
using engine_helpers::be32_bytes;
using engine_helpers::bytes_of;
using engine_helpers::cat;
using engine_helpers::written;

namespace {

size_t find(const ByteVec& hay, std::string_view needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

// The offsets of the file's one chunk offset table, and whether it is a 64-bit one.
std::pair<std::vector<uint64_t>, bool> chunk_offsets(const ByteVec& file) {
    size_t at = find(file, "stco");
    const bool wide = at == std::string::npos;
    if (wide) at = find(file, "co64");
    std::vector<uint64_t> offsets;
    const uint32_t count = be32(file.data() + at + 8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = file.data() + at + 12 + i * (wide ? 8 : 4);
        offsets.push_back(wide ? be64(entry) : be32(entry));
    }
    return {offsets, wide};
}

Tag title(std::string text) {
    Tag tag(TagType::Mp4Ilst);
    Item item;
    item.key = ItemKey::Title;
    item.text = std::move(text);
    tag.items.push_back(item);
    tag.modified = true;
    return tag;
}

}  // namespace

TEST_CASE("mp4 growth that would carry 32-bit chunk offsets past 2^32 makes them 64-bit, each offset moved right") {
    // moov first, with one track in which (as in a file of over 4 GiB) a chunk lies just
    // below 2^32; a sibling atom of stbl, an atom after the tracks and mdat stay as they were.
    const uint64_t high = 0xFFFFFFFFull - 40;
    const ByteVec ftyp = atom("ftyp", bytes_of("M4A \0\0\0\0M4A mp42"));
    ByteVec payload(600);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + 7);
    const ByteVec mdat = atom("mdat", payload);
    const ByteVec smhd = atom("smhd", ByteVec(8, 0));
    auto moov_with = [&](uint64_t first) {
        ByteVec table = cat({be32_bytes(0), be32_bytes(3), be32_bytes(uint32_t(first)), be32_bytes(uint32_t(first + 200)),
                             be32_bytes(uint32_t(high))});
        const ByteVec hdlr = atom("hdlr", cat({be32_bytes(0), be32_bytes(0), bytes_of("soun"), ByteVec(13, 0)}));
        const ByteVec stbl = atom("stbl", cat({atom("stsd", ByteVec(8, 0)), atom("stco", table)}));
        return atom("moov", cat({atom("trak", atom("mdia", cat({hdlr, atom("minf", cat({smhd, stbl}))}))),
                                 atom("mvex", ByteVec(8, 0))}));
    };
    const uint64_t mdat_body = ftyp.size() + moov_with(0).size() + 8;
    const ByteVec file = cat({ftyp, moov_with(mdat_body), mdat});
    CHECK(!chunk_offsets(file).second);

    auto saved = written(file, ContainerType::Mp4, title(std::string(100, 't')));
    CHECK(bool(saved));
    if (!saved) return;
    const auto [offsets, wide] = chunk_offsets(*saved);
    CHECK(wide && find(*saved, "stco") == std::string::npos);
    const uint64_t grown = saved->size() - file.size();
    CHECK(offsets == std::vector<uint64_t>({mdat_body + grown, mdat_body + 200 + grown, high + grown}));
    // The audio sits where the offsets say, byte for byte, and the file still parses.
    CHECK(std::equal(payload.begin(), payload.end(), saved->begin() + long(mdat_body + grown)));
    CHECK(find(*saved, "smhd") != std::string::npos && find(*saved, "mvex") != std::string::npos);
    auto parsed = engine_helpers::parse(*saved);
    CHECK(bool(parsed) && engine_helpers::text_of(engine_helpers::find(*parsed, TagType::Mp4Ilst), ItemKey::Title) ==
                              std::string(100, 't'));

    // A later change within the padding keeps the 64-bit table as it is.
    auto again = written(*saved, ContainerType::Mp4, title("short"));
    CHECK(bool(again) && again->size() == saved->size() && chunk_offsets(*again) == chunk_offsets(*saved));
}
