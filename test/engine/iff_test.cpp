/*
 * Checks the chunk walker, the tag parser and the tag writer on WAV, RF64, AIFF and AIFC bytes
 * held in memory. Fixtures are read from disk, some are patched at fixed offsets to bend a size or
 * a pad byte, and the result is walked, parsed or written. Output from the writer goes back
 * through the same walker and parser, so a test sees both the raw chunk order and the tags a
 * reader would get. The helpers pick the container type from the bytes themselves. Tests share no
 * state, as each one patches its own copy of a fixture.
 */
#include <iterator>
#include <string>

#include "check.h"
#include "engine_helpers.h"
#include "engine/core/container.h"
#include "engine/iff/chunks.h"

using namespace melotag::engine;

namespace {

using namespace engine_helpers;

ByteVec fixture(const std::string& name) { return read_fixture("iff/" + name); }

// Whatever does not start with FORM counts as WAV, so RIFF and RF64 input take the same path and
// only AIFF and AIFC take the other.
ContainerType type_of(const ByteVec& bytes) { return has_at(bytes, 0, "FORM") ? ContainerType::Aiff : ContainerType::Wav; }

Result<IffLayout> walk(const ByteVec& bytes) {
    MemorySource source(bytes);
    return walk_iff(source, type_of(bytes));
}

// An empty title gives a tag that is marked modified but has no items, which is how the tests ask
// for the ID3 chunk to be removed.
Tag id3_titled(std::string title) {
    Tag tag(TagType::Id3v2);
    tag.modified = true;
    Item item;
    item.key = ItemKey::Title;
    item.text = std::move(title);
    if (!item.text.empty()) tag.items.push_back(item);
    return tag;
}

// The qualified call is needed: this two-argument function hides the helper of the same name
// inside the namespace.
Result<ByteVec> written(const ByteVec& bytes, const Tag& tag) { return engine_helpers::written(bytes, type_of(bytes), tag); }

// A failed walk is recorded as a failure and gives an empty list, so callers can compare the
// result without testing it first.
std::vector<std::string> chunk_ids(const ByteVec& bytes) {
    std::vector<std::string> ids;
    auto layout = walk(bytes);
    CHECK(bool(layout));
    if (layout) {
        for (const auto& c : layout->chunks) ids.push_back(c.id);
    }
    return ids;
}

// The container size field agrees with the file and every chunk walks cleanly.
bool well_formed(const ByteVec& bytes) {
    auto layout = walk(bytes);
    // AIFF stores its sizes big-endian and RIFF little-endian. The field is read before the walk's
    // result is looked at, so the input must hold at least 8 bytes.
    const uint32_t size = type_of(bytes) == ContainerType::Aiff ? be32(bytes.data() + 4) : le32(bytes.data() + 4);
    // The size field leaves out the 8 bytes of id and size before it. Adding 8ull widens the sum
    // to 64 bits, so a size near 4 GiB does not wrap round to a small number.
    return layout && !layout->pad_missing && size + 8ull == bytes.size() && layout->end == bytes.size();
}

// Builds the expected result of a removal without using the writer: the 12-byte container header,
// then each chunk whose id is not listed, then a recomputed size field. A chunk is copied from its
// header to its end, pad byte included. Bytes after the last chunk are not copied, and the input
// must be one that walks.
ByteVec without(const ByteVec& bytes, const std::vector<std::string>& ids) {
    ByteVec out(bytes.begin(), bytes.begin() + 12);
    auto layout = walk(bytes);
    for (const auto& c : layout->chunks) {
        if (std::find(ids.begin(), ids.end(), c.id) == ids.end())
            out.insert(out.end(), bytes.begin() + long(c.offset), bytes.begin() + long(c.end));
    }
    const auto size = uint32_t(out.size() - 8);
    if (type_of(bytes) == ContainerType::Aiff) store_be32(out.data() + 4, size);
    else store_le32(out.data() + 4, size);
    return out;
}

// Gives the first chunk with this id, with its header and pad byte, or nothing when there is none.
// Two empty results compare equal, so use it for a chunk known to be there.
ByteVec chunk_bytes(const ByteVec& bytes, std::string_view id) {
    auto layout = walk(bytes);
    for (const auto& c : layout->chunks) {
        if (c.id == id) return ByteVec(bytes.begin() + long(c.offset), bytes.begin() + long(c.end));
    }
    return {};
}

}  // namespace

TEST_CASE("iff walks chunks with their pad bytes and checks every size") {
    auto odd = walk(fixture("odd.wav"));
    // The data chunk's header is at 36 and its audio at 44, so 267 bytes end at 311 and the pad
    // byte moves the chunk's end to 312.
    CHECK(odd && odd->chunks.size() == 2 && odd->chunks[1].size == 267 && odd->chunks[1].end == 312);
    CHECK(odd && !odd->pad_missing && odd->end == 312);

    // The last odd chunk without its pad byte, and bytes after the container left out.
    ByteVec unpadded = fixture("odd.wav");
    unpadded.pop_back();
    // The size is stored before the junk is added, so the container ends at 311 and the four bytes
    // lie outside it. Stored afterwards, it would count them as part of the container.
    store_le32(unpadded.data() + 4, uint32_t(unpadded.size() - 8));
    unpadded.insert(unpadded.end(), {'j', 'u', 'n', 'k'});
    auto cut = walk(unpadded);
    CHECK(cut && cut->pad_missing && cut->end == 311 && cut->chunks.back().end == 311);

    // The audio chunk alone may claim more than the file holds: it is taken to run to the end.
    ByteVec streamed = fixture("plain.wav");
    // The container's own size has to be overstated too, and the walk must then end at the real
    // end of the file.
    store_le32(streamed.data() + 4, 0xFFFFFFFF);
    store_le32(streamed.data() + 40, 0xFFFFFFFF);  // the data chunk
    auto open_ended = walk(streamed);
    CHECK(open_ended && open_ended->audio_cut && open_ended->end == streamed.size());
    // The audio starts at 44 in this fixture, so the size the walk reports is what the file holds,
    // not the 0xFFFFFFFF in the header.
    CHECK(open_ended && open_ended->chunks.back().id == "data" && open_ended->chunks.back().size == streamed.size() - 44);
    CHECK(walk(fixture("plain.wav")) && !walk(fixture("plain.wav"))->audio_cut);

    ByteVec oversized = fixture("plain.wav");
    // The same kind of overlong claim that the data chunk may make is an error in any other chunk.
    store_le32(oversized.data() + 16, 0x7FFFFFFF);  // the format chunk
    ByteVec bad_form = fixture("plain.aiff");
    std::copy_n("AIFX", 4, bad_form.begin() + 8);
    ByteVec short_header = fixture("plain.wav");
    // One byte less than the 12-byte container header.
    short_header.resize(11);
    for (const ByteVec& bad : {oversized, bad_form, short_header}) {
        CHECK(!walk(bad));
    }
}

TEST_CASE("iff parses the tags of each fixture in file order") {
    // The title column is the ID3 title alone, and "<no tag>" stands for a file without an ID3
    // tag. That is why info.wav expects it although its INFO list has a title. Two ID3 chunks give
    // a single tag, with the first chunk's title.
    const struct {
        const char* name;
        std::vector<TagType> tags;
        std::string title;
    } cases[] = {
        {"plain.wav", {}, "<no tag>"},
        {"odd.wav", {}, "<no tag>"},
        {"info.wav", {TagType::RiffInfo}, "<no tag>"},
        {"id3.wav", {TagType::RiffInfo, TagType::Id3v2}, "Upper Chunk"},
        {"lower-id3.wav", {TagType::Id3v2}, "Lower Chunk"},
        {"two-id3.wav", {TagType::Id3v2}, "First Chunk"},
        {"plain.aiff", {}, "<no tag>"},
        {"plain.aifc", {}, "<no tag>"},
        {"text.aiff", {TagType::AiffText}, "<no tag>"},
        {"id3.aiff", {TagType::AiffText, TagType::Id3v2}, "AIFF Title"},
    };
    for (const auto& c : cases) {
        const ParsedFile file = parsed(fixture(c.name));
        std::vector<TagType> types;
        for (const auto& tag : file.tags) types.push_back(tag.type);
        const bool right = types == c.tags && text_of(find(file, TagType::Id3v2), ItemKey::Title) == c.title &&
                           file.properties.sample_rate == 8000 && file.properties.channels == 1;
        // The loop has one CHECK for all fixtures, so the name is printed to tell which one
        // failed.
        if (!right) std::fprintf(stderr, "  wrong: %s\n", c.name);
        CHECK(right);
    }
    const ParsedFile info = parsed(fixture("info.wav"));
    const Tag* list = find(info, TagType::RiffInfo);
    CHECK(text_of(list, ItemKey::Title) == "Info Title" && text_of(list, ItemKey::TrackArtist) == "Info Artist");
    const ParsedFile text = parsed(fixture("text.aiff"));
    const Tag* chunks = find(text, TagType::AiffText);
    // The native key is the four-character chunk id with its trailing space, so it must not be
    // trimmed.
    CHECK(chunks && chunks->items.size() == 4 && chunks->items[2].native_key == "(c) " &&
          chunks->items[2].text == "2001 Someone");
    CHECK(text_of(chunks, ItemKey::Title) == "Text Name" && text_of(chunks, ItemKey::Comment) == "An annotation");
}

TEST_CASE("iff writes the ID3 chunk in place, in place of the old one, or at the end") {
    // Fits: the chunk keeps its place and size, and nothing else changes.
    const ByteVec upper = fixture("id3.wav");
    auto same = written(upper, id3_titled("Short"));
    CHECK(same && same->size() == upper.size() && chunk_ids(*same) == chunk_ids(upper));
    // This stretch includes the container header, so it also shows that a write which fits leaves
    // the size field as it was.
    CHECK(same && std::equal(upper.begin(), upper.begin() + 3296, same->begin()));
    CHECK(same && text_of(find(parsed(*same), TagType::Id3v2), ItemKey::Title) == "Short");

    // A lower-case chunk comes back upper case, in place.
    const ByteVec lower = fixture("lower-id3.wav");
    auto renamed = written(lower, id3_titled("Renamed"));
    CHECK(renamed && renamed->size() == lower.size());
    CHECK(renamed && chunk_ids(*renamed) == (std::vector<std::string>{"fmt ", "data", "ID3 "}));

    // Grows: the old chunk is replaced and the container size follows.
    for (const char* name : {"id3.wav", "lower-id3.wav", "id3.aiff", "two-id3.wav"}) {
        const ByteVec input = fixture(name);
        // A title of 3001 characters outgrows the ID3 chunk of each of these fixtures, which
        // forces the path that replaces the chunk.
        auto grown = written(input, id3_titled(std::string(3001, 't')));
        CHECK(grown && grown->size() > input.size() && well_formed(*grown));
        const ParsedFile back = parsed(*grown);
        CHECK(text_of(find(back, TagType::Id3v2), ItemKey::Title) == std::string(3001, 't'));
        const std::vector<std::string> ids = chunk_ids(*grown);
        CHECK(std::count(ids.begin(), ids.end(), "ID3 ") == 1 && std::count(ids.begin(), ids.end(), "id3 ") == 0);
        // Both sides are rebuilt with their sizes recomputed, so the growth of the container does
        // not show and only a change to some other chunk would.
        CHECK(without(*grown, {"ID3 ", "id3 "}) == without(input, {"ID3 ", "id3 "}));
    }

    // None yet: a new chunk after the last one, past an odd chunk's pad byte.
    for (const char* name : {"plain.wav", "odd.wav", "info.wav", "plain.aiff", "plain.aifc", "text.aiff"}) {
        const ByteVec input = fixture(name);
        auto added = written(input, id3_titled("Added"));
        CHECK(added && well_formed(*added) && chunk_ids(*added).back() == "ID3 ");
        // The comparison starts at 8 because bytes 4 to 7 hold the container size, which has to
        // grow with the new chunk.
        CHECK(added && std::equal(input.begin() + 8, input.end(), added->begin() + 8));
        CHECK(added && text_of(find(parsed(*added), TagType::Id3v2), ItemKey::Title) == "Added");
    }
    ByteVec unpadded = fixture("odd.wav");
    unpadded.pop_back();
    store_le32(unpadded.data() + 4, uint32_t(unpadded.size() - 8));
    auto padded = written(unpadded, id3_titled("Added"));
    // The input is 311 bytes long, so the writer has to supply the zero pad byte at 311 itself for
    // the new chunk to start at the even offset 312.
    CHECK(padded && well_formed(*padded) && (*padded)[311] == 0 && has_at(*padded, 312, "ID3 "));

    // Stray bytes too few for a chunk stay at the end, after the new chunk.
    ByteVec stray = fixture("plain.wav");
    // A chunk header alone takes 8 bytes, so five cannot be one. Here the size field is stored
    // after they are added, which puts them inside the container, unlike the junk in the walking
    // test.
    stray.insert(stray.end(), {1, 2, 3, 4, 5});
    store_le32(stray.data() + 4, uint32_t(stray.size() - 8));
    auto before_stray = written(stray, id3_titled("Added"));
    // The new chunk starts at 3244, where the last chunk ended, and pushes the five bytes back
    // behind it.
    CHECK(before_stray && has_at(*before_stray, 3244, "ID3 ") &&
          ByteVec(before_stray->end() - 5, before_stray->end()) == (ByteVec{1, 2, 3, 4, 5}));
    CHECK(before_stray && text_of(find(parsed(*before_stray), TagType::Id3v2), ItemKey::Title) == "Added");
}

TEST_CASE("iff clearing removes every ID3 chunk and keeps the rest byte-exact") {
    // plain.wav has no ID3 chunk, so for it clearing must give back the input unchanged.
    for (const char* name : {"id3.wav", "two-id3.wav", "lower-id3.wav", "id3.aiff", "plain.wav"}) {
        const ByteVec input = fixture(name);
        auto cleared = written(input, id3_titled(""));
        CHECK(cleared && *cleared == without(input, {"ID3 ", "id3 "}) && well_formed(*cleared));
    }
    const ByteVec info = fixture("id3.wav");
    auto cleared = written(info, id3_titled(""));
    CHECK(cleared && chunk_bytes(*cleared, "LIST") == chunk_bytes(info, "LIST"));
}

TEST_CASE("iff keeps RIFF INFO and AIFF text chunks as read") {
    for (const char* name : {"info.wav", "text.aiff"}) {
        const ByteVec input = fixture(name);
        Tag tag = parsed(input).tags.at(0);
        // The tag is marked modified and emptied, which would remove an ID3 chunk. For these two
        // tag types the writer must succeed and still return the input byte for byte.
        tag.modified = true;
        tag.items.clear();
        auto out = written(input, tag);
        CHECK(out && *out == input);
    }
    // A tag type the container cannot hold gives an error, unlike the two above, whose changes are
    // passed over without one.
    Tag ape(TagType::Ape);
    ape.modified = true;
    auto refused = written(fixture("plain.wav"), ape);
    CHECK(!refused && refused.error().text == "Attempted to write a tag to a format that does not support it");
}

TEST_CASE("iff RF64 takes every size the ds64 chunk holds, and a write keeps them right") {
    // Uncompressed 16-bit mono at 8000 Hz, so a sample takes 2 bytes and the 400 bytes of audio
    // are 200 samples.
    const ByteVec format = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    const ByteVec info = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 2, 0, 0, 0, 'T', 0};
    const ByteVec audio(400, 0x10);
    // ds64: the container's and the data's sizes, the sample count, then one table entry for LIST.
    auto rf64 = [&](uint64_t data_size) {
        ByteVec out = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'd', 's', '6', '4'};
        // The payload is three 64-bit numbers, a 32-bit entry count and one entry of 4 + 8 bytes:
        // 24 + 4 + 12 = 40. It starts at 20, so the container's size is at 20 and the data's at
        // 28, where the checks after the write read them.
        put_le32(out, 40);
        const size_t sizes_at = out.size();
        put_le64(out, 0);
        put_le64(out, data_size);
        put_le64(out, data_size / 2);
        put_le32(out, 1);
        append(out, std::string_view("LIST"));
        put_le64(out, info.size());
        append(out, std::string_view("fmt "));
        put_le32(out, uint32_t(format.size()));
        append(out, format);
        append(out, std::string_view("LIST"));
        // The 32-bit size is only a marker here. The walk has to take the real 14 bytes from the
        // table entry for LIST, or it would miss the data chunk behind it.
        put_le32(out, 0xFFFFFFFF);
        append(out, info);
        append(out, std::string_view("data"));
        put_le32(out, 0xFFFFFFFF);
        append(out, audio);
        store_le32(out.data() + sizes_at, uint32_t(out.size() - 8));  // the low half of the 64-bit size
        return out;
    };
    struct Case {
        const char* name;
        uint64_t data_size;
    };
    // The second case claims 1400 bytes of audio where the file holds 400.
    for (const Case c : {Case{"whole", audio.size()}, Case{"cut short", audio.size() + 1000}}) {
        // Kept so that the case's name is printed only when this round of the loop added a
        // failure.
        const int failures = check::failures_in_case();
        const ByteVec input = rf64(c.data_size);
        auto layout = walk(input);
        CHECK(layout && layout->ds64 && layout->end == input.size());
        CHECK((chunk_ids(input) == std::vector<std::string>{"ds64", "fmt ", "LIST", "data"}));
        CHECK(layout && layout->chunks[2].size == info.size() && layout->chunks[3].size == audio.size());
        CHECK(layout && layout->audio_cut == (c.data_size != audio.size()));
        const ParsedFile file = parsed(input);
        // In the cut case ds64 gives 700 samples, but the count must follow the 400 bytes present
        // and come to 200.
        CHECK(file.container == ContainerType::Wav && file.properties.sample_count == audio.size() / 2);
        CHECK(text_of(find(file, TagType::RiffInfo), ItemKey::Title) == "T");

        auto out = written(input, id3_titled("Written"));
        CHECK(bool(out));
        if (!out) continue;
        CHECK(le32(out->data() + 4) == 0xFFFFFFFF && le64(out->data() + 20) == out->size() - 8);
        // A write stores the real length of the audio, even when the input claimed 1400. With the
        // old claim left in place, the new ID3 chunk would be taken for audio.
        CHECK(le64(out->data() + 28) == audio.size());
        CHECK((chunk_ids(*out) == std::vector<std::string>{"ds64", "fmt ", "LIST", "data", "ID3 "}));
        CHECK(chunk_bytes(*out, "LIST") == chunk_bytes(input, "LIST"));
        CHECK(text_of(find(parsed(*out), TagType::Id3v2), ItemKey::Title) == "Written");
        if (check::failures_in_case() != failures) std::fprintf(stderr, "  case: %s\n", c.name);
    }
}
