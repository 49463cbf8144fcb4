/*
 * Checks reading and tag writing for the two DSD containers, DSF and DSDIFF. Inputs are fixtures,
 * patched copies of them, or DSDIFF forms assembled here from chunks. A write test passes a tag
 * through written, then parses the result and compares sizes, pointers and untouched audio bytes
 * with the input. Writing a tag without items is how the tests ask for removal. The last case
 * feeds damaged headers to both reader and writer.
 */
#include <string>
#include <vector>

#include "check.h"
#include "engine_helpers.h"
#include "engine/id3/v2.h"

using namespace engine_helpers;

namespace {

Tag title_tag(std::string title) {
    Tag tag(TagType::Id3v2);
    tag.items.push_back(role(ItemKey::Title, std::move(title)));
    tag.modified = true;
    return tag;
}

Tag empty_tag() {
    Tag tag(TagType::Id3v2);
    tag.modified = true;
    return tag;
}

// A chunk is a four-byte id, a 64-bit big-endian size and the data, padded to an even length. The
// size leaves out the pad byte: five bytes of data give a size of 5 but take 4 + 8 + 5 + 1 = 18
// bytes.
ByteVec diff_chunk(std::string_view id, const ByteVec& data) {
    ByteVec out;
    append(out, id);
    put_be64(out, data.size());
    append(out, data);
    if (data.size() & 1) out.push_back(0);
    return out;
}

// A DSDIFF form of the given chunks after FVER and PROP (2.8224 MHz, stereo).
ByteVec dsdiff_of(std::initializer_list<ByteVec> chunks) {
    ByteVec prop = {'S', 'N', 'D', ' '};
    ByteVec rate;
    put_be32(rate, 2822400);
    append(prop, diff_chunk("FS  ", rate));
    append(prop, diff_chunk("CHNL", {0, 2, 'S', 'L', 'F', 'T', 'S', 'R', 'G', 'T'}));
    ByteVec form = {'D', 'S', 'D', ' '};
    append(form, diff_chunk("FVER", {1, 5, 0, 0}));
    append(form, diff_chunk("PROP", prop));
    for (const ByteVec& chunk : chunks) append(form, chunk);
    ByteVec out = {'F', 'R', 'M', '8'};
    // The form size counts what follows the id and the size field, 12 bytes less than the file.
    // The write tests rely on this when they add 12 to the stored size.
    put_be64(out, form.size());
    append(out, form);
    return out;
}

ByteVec id3_bytes(std::string title, size_t padding) {
    auto tag = render_id3v2(title_tag(std::move(title)), padding);
    CHECK(bool(tag));
    return tag ? *tag : ByteVec{};
}

std::string title_in(const ByteVec& file) {
    auto result = parse(file);
    // This text, like the ones text_of gives for a missing tag or item, matches no title used
    // here, so a failed parse fails the comparison instead of ending the run.
    if (!result) return "<unreadable>";
    return text_of(find(*result, TagType::Id3v2), ItemKey::Title);
}

}  // namespace

TEST_CASE("dsd: properties of DSF and DSDIFF files from their headers") {
    struct Case {
        std::string fixture;
        ContainerType type;
        uint32_t rate;
        uint8_t channels;
        uint64_t samples;
        std::string codec;
    };
    const std::vector<Case> cases = {
        {"dsd/plain.dsf", ContainerType::Dsf, 2822400, 2, 56448, "DSD64"},
        {"dsd/dsd128.dsf", ContainerType::Dsf, 5644800, 1, 28224, "DSD128"},
        {"dsd/plain.dff", ContainerType::Dsdiff, 2822400, 2, 56448, "DSD64"},
        {"dsd/dsd128.dff", ContainerType::Dsdiff, 5644800, 2, 28224, "DSD128"},
    };
    for (const Case& c : cases) {
        const ParsedFile file = parsed(read_fixture(c.fixture));
        CHECK(file.container == c.type);
        const AudioProperties& p = file.properties;
        CHECK(p.sample_rate == c.rate && p.channels == c.channels && p.sample_count == c.samples);
        CHECK(p.codec == c.codec && p.bits_per_sample == 1 && p.lossless == true);
        // Sample counts are per channel, so channels play no part here: 56448 * 1000 / 2822400 is
        // 20 ms, and 28224 * 1000 / 5644800 is 5 ms.
        CHECK(p.duration_ms == c.samples * 1000 / c.rate);
        CHECK(p.bitrate == c.rate * c.channels);
        CHECK(file.tags.empty());
    }
}

TEST_CASE("dsf: a write sets the metadata pointer and file size, in place when the tag fits") {
    const ByteVec plain = read_fixture("dsd/plain.dsf");
    auto grown = written(plain, ContainerType::Dsf, title_tag("first title"));
    CHECK(bool(grown));
    if (!grown) return;
    // Everything but the header's file size and pointer stays, the tag follows the audio.
    CHECK(std::equal(plain.begin(), plain.begin() + 12, grown->begin()));
    // Bytes 12 to 27, left out of the two comparisons, are the file size and the metadata pointer,
    // both 64-bit little-endian.
    CHECK(std::equal(plain.begin() + 28, plain.end(), grown->begin() + 28));
    CHECK(le64(grown->data() + 12) == grown->size());
    CHECK(le64(grown->data() + 20) == plain.size());
    CHECK(title_in(*grown) == "first title");

    // A shorter tag takes the same room: the file keeps its size.
    auto shorter = written(*grown, ContainerType::Dsf, title_tag("short"));
    CHECK(shorter && shorter->size() == grown->size() && title_in(*shorter) == "short");

    auto cleared = written(*grown, ContainerType::Dsf, empty_tag());
    CHECK(bool(cleared));
    if (!cleared) return;
    CHECK(cleared->size() == plain.size());
    // A pointer of 0 stands for no tag; one still set to the old place would point at the end of
    // the shortened file.
    CHECK(le64(cleared->data() + 20) == 0 && le64(cleared->data() + 12) == plain.size());
    CHECK(std::equal(plain.begin() + 28, plain.end(), cleared->begin() + 28));
}

TEST_CASE("dsdiff: the first ID3 chunk is rewritten where it stands, duplicates go, the form size follows") {
    const ByteVec sound = diff_chunk("DSD ", ByteVec(64, 0x69));
    const ByteVec after = diff_chunk("DIIN", diff_chunk("DIAR", {0, 0, 0, 1, 'x'}));
    struct Case {
        std::string name;
        ByteVec file;
    };
    const std::vector<Case> cases = {
        {"odd-sized chunk before other chunks", dsdiff_of({sound, diff_chunk("ID3 ", id3_bytes("old", 1)), after})},
        {"lower-case id and a duplicate", dsdiff_of({sound, diff_chunk("id3 ", id3_bytes("old", 0)), after,
                                                     diff_chunk("ID3 ", id3_bytes("stale", 0))})},
        {"no tag yet", dsdiff_of({sound, after})},
    };
    for (const Case& c : cases) {
        // The short title needs about the room of the old one, while 3000 characters force the
        // chunk to grow and the chunks behind it to move.
        for (const std::string& title : {std::string("new"), std::string(3000, 'n')}) {
            auto result = written(c.file, ContainerType::Dsdiff, title_tag(title));
            CHECK(bool(result));
            if (!result) continue;
            CHECK(be64(result->data() + 4) + 12 == result->size());
            CHECK(title_in(*result) == title);
            const ParsedFile file = parsed(*result);
            // 64 bytes of one-bit samples shared by two channels make 64 * 8 / 2 = 256 samples per
            // channel.
            CHECK(file.tags.size() == 1 && file.properties.sample_count == 64 * 8 / 2);
            // The chunks that are no tag keep their bytes and their order.
            const auto at = std::search(result->begin(), result->end(), sound.begin(), sound.end());
            const auto diin = std::search(result->begin(), result->end(), after.begin(), after.end());
            CHECK(at != result->end() && diin != result->end() && at < diin);
            const std::string stale = "stale";
            // The parsed tag count could hide a duplicate that is merely skipped, so the raw bytes
            // are searched for its title as well.
            CHECK(std::search(result->begin(), result->end(), stale.begin(), stale.end()) == result->end());
        }
        auto cleared = written(c.file, ContainerType::Dsdiff, empty_tag());
        CHECK(cleared && parsed(*cleared).tags.empty() && be64(cleared->data() + 4) + 12 == cleared->size());
        // The size must equal that of a form built without a tag, which shows that the chunk went
        // together with its header and any pad byte.
        CHECK(cleared && cleared->size() == dsdiff_of({sound, after}).size());
    }
}

TEST_CASE("dsdiff: a new ID3 chunk goes after the last whole chunk, before stray bytes, with a missing pad byte made up") {
    const ByteVec sound = diff_chunk("DSD ", ByteVec(64, 0x69));
    ByteVec unpadded = diff_chunk("DIIN", ByteVec(5, 'x'));
    unpadded.pop_back();  // the last chunk is odd-sized and its pad byte is missing
    // Four stray bytes are too few for a 12-byte chunk header, so a chunk put behind them would be
    // read from the wrong place. The other tail is 17 bytes long: with no pad byte added, a reader
    // that skips one would start a byte late in the new chunk's id.
    for (const ByteVec& tail : {ByteVec{'j', 'u', 'n', 'k'}, unpadded}) {
        const ByteVec file = dsdiff_of({sound, tail});
        CHECK(bool(parse(file)));
        auto result = written(file, ContainerType::Dsdiff, title_tag("new"));
        CHECK(result && title_in(*result) == "new");
        CHECK(result && be64(result->data() + 4) + 12 == result->size());
    }
}

TEST_CASE("dsd: damaged headers are refused by the reader and the writer") {
    const ByteVec dsf = read_fixture("dsd/plain.dsf");
    const ByteVec dff = read_fixture("dsd/plain.dff");
    // The bytes are taken by value, so each patch lands on a fresh copy and the fixtures stay
    // whole for the next row.
    auto with = [](ByteVec bytes, size_t at, std::initializer_list<uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    struct Case {
        std::string name;
        ContainerType type;
        ByteVec file;
    };
    // In DSF the pointer at byte 20 is little-endian, so a 1 in its fifth byte means 2^32. The
    // format chunk starts at 28, with the format id 16 and the channel count 24 bytes into it. In
    // DSDIFF sizes are big-endian, so a 1 in the third byte of the size at 20 adds 2^40. The sound
    // data of plain.dff is 56448 * 2 / 8 = 14112 bytes, and 12 bytes before it stands its chunk's
    // id.
    const std::vector<Case> cases = {
        {"dsf cut in its audio", ContainerType::Dsf, ByteVec(dsf.begin(), dsf.begin() + 2000)},
        {"dsf pointer into the audio", ContainerType::Dsf, with(dsf, 20, {100})},
        {"dsf pointer past the end", ContainerType::Dsf, with(dsf, 20, {0, 0, 0, 0, 1})},
        {"dsf compressed format id", ContainerType::Dsf, with(dsf, 28 + 16, {1})},
        {"dsf without channels", ContainerType::Dsf, with(dsf, 28 + 24, {0})},
        {"dsdiff cut in its audio", ContainerType::Dsdiff, ByteVec(dff.begin(), dff.begin() + 2000)},
        {"dsdiff chunk past its form", ContainerType::Dsdiff, with(dff, 16 + 4, {0, 0, 1})},
        {"dsdiff without sound properties", ContainerType::Dsdiff, with(dff, 32, {'X'})},
        {"dsdiff without sound data", ContainerType::Dsdiff, with(dff, dff.size() - 14112 - 12, {'X'})},
    };
    for (const Case& c : cases) {
        MemorySource source(c.file);
        auto type = detect_container(source);
        // The type must still be detected: parse also fails on undetected input, and the row would
        // then pass without its damaged header ever reaching the container's parser.
        CHECK(type && *type == c.type);
        CHECK(!parse(c.file));
        CHECK(!written(c.file, c.type, title_tag("t")));
    }
}
