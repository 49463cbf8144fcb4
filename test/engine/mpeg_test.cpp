/*
 * Checks how the ID3v2 tag in front of an MPEG or ADTS stream is read, rewritten, added and
 * cleared, and how the first audio frame behind it is found. Most cases load a fixture, pass it
 * through parsed() or written() and compare the output with the input. The size of the front tag
 * is the seam in those comparisons: id3v2_size measures it in both files, and the bytes that tail
 * returns from there on must be equal. The frame search cases build their files from a rendered
 * tag, filler bytes and real audio.
 */
#include <iterator>
#include <string>

#include "check.h"
#include "engine_helpers.h"
#include "engine/core/container.h"
#include "engine/id3/v2.h"
#include "engine/mpeg/frame_sync.h"

using namespace melotag::engine;

namespace {

using namespace engine_helpers;

ByteVec fixture(const std::string& name) { return read_fixture("mpeg/" + name); }

// The lookup can fail, or succeed and find no tag. Both give 0 here, so tail(bytes,
// id3v2_size(bytes)) is the whole file when no tag stands in front.
uint64_t id3v2_size(const ByteVec& bytes) {
    MemorySource source(bytes);
    auto size = id3v2_size_at(source, 0);
    return size && *size ? **size : 0;
}

// `from` must not exceed the size of the bytes; a value equal to it gives an empty vector.
ByteVec tail(const ByteVec& bytes, size_t from) { return ByteVec(bytes.begin() + long(from), bytes.end()); }

}  // namespace

TEST_CASE("mpeg reads the tags and properties of each fixture") {
    const ParsedFile plain = parsed(fixture("plain.mp3"));
    CHECK(plain.container == ContainerType::Mpeg && plain.tags.empty());
    CHECK(plain.properties.sample_rate == 8000 && plain.properties.channels == 1);
    CHECK(plain.properties.duration_ms >= 250 && plain.properties.duration_ms <= 600);
    const ParsedFile aac = parsed(fixture("plain.aac"));
    CHECK(aac.container == ContainerType::Aac && aac.tags.empty());
    CHECK(aac.properties.sample_rate == 8000 && aac.properties.channels == 1);

    const ParsedFile v23 = parsed(fixture("v23.mp3"));
    const Tag* tag = find(v23, TagType::Id3v2);
    CHECK(tag && tag->version == 3);
    CHECK(text_of(tag, ItemKey::RecordingDate) == "2001-03-04");
    CHECK(text_of(tag, ItemKey::Genre) == "Rock");
    CHECK(text_of(tag, ItemKey::TrackNumber) == "5" && text_of(tag, ItemKey::TrackTotal) == "9");
    // The comparison adds 0 or 1 per item, so two comments merged into one on reading would give 1
    // and fail.
    size_t comments = 0;
    for (const auto& item : tag->items) comments += item.key == ItemKey::Comment;
    CHECK(comments == 2);

    const ParsedFile full = parsed(fixture("full.mp3"));
    // The order matters as well as the types: the tag in front of the audio comes first and the
    // ID3v1 tag last, with room for others between them.
    CHECK(full.tags.size() >= 2 && full.tags.front().type == TagType::Id3v2 && full.tags.back().type == TagType::Id3v1);
    CHECK(text_of(find(full, TagType::Id3v1), ItemKey::Title) == "V1 Title");
    CHECK(text_of(find(full, TagType::Id3v1), ItemKey::TrackNumber) == "7");

    const ParsedFile v1only = parsed(fixture("v1only.mp3"));
    CHECK(v1only.tags.size() == 1 && v1only.tags[0].type == TagType::Id3v1);
    const ParsedFile exthdr = parsed(fixture("exthdr.mp3"));
    CHECK(text_of(find(exthdr, TagType::Id3v2), ItemKey::TrackArtist) == "Ext Artist");
    const ParsedFile v22_file = parsed(fixture("v22.mp3"));
    const Tag* v22 = find(v22_file, TagType::Id3v2);
    CHECK(text_of(v22, ItemKey::TrackArtist) == "Art" && text_of(v22, ItemKey::RecordingDate) == "1998");
    CHECK(v22 && v22->pictures.size() == 1 && v22->pictures[0].mime == "image/png");
    const ParsedFile tagged_aac = parsed(fixture("tagged.aac"));
    CHECK(text_of(find(tagged_aac, TagType::Id3v2), ItemKey::Title) == "Aac Title");
}

TEST_CASE("mpeg rewrites the tag in place when it fits and moves the audio only when it grows") {
    const ByteVec input = fixture("v23.mp3");
    const uint64_t old_size = id3v2_size(input);
    // The parsed file is a temporary that is gone after this statement, so the tag is copied out
    // of it here and not kept as a pointer.
    Tag tag = *find(parsed(input), TagType::Id3v2);
    tag.modified = true;
    tag.items.push_back(role(ItemKey::AlbumArtist, "Someone"));
    auto same = written(input, ContainerType::Mpeg, tag);
    // The extra item has to fit in the room the old tag already takes up: neither the file nor the
    // tag changes size, so the audio keeps its offset.
    CHECK(same && same->size() == input.size() && id3v2_size(*same) == old_size);
    CHECK(same && tail(*same, old_size) == tail(input, old_size));
    const ParsedFile same_file = parsed(*same);
    const Tag* back = find(same_file, TagType::Id3v2);
    // The fixture's tag was read as version 3; a rewrite comes out as version 4.
    CHECK(back && back->version == 4 && text_of(back, ItemKey::AlbumArtist) == "Someone");

    tag.pictures.push_back(Picture{3, "image/jpeg", "", ByteVec(5000, 0xAB)});
    // This starts from the original input again, not from the first result, so old_size still
    // marks where its audio begins.
    auto grown = written(input, ContainerType::Mpeg, tag);
    CHECK(bool(grown));
    const uint64_t new_size = id3v2_size(*grown);
    CHECK(new_size > old_size && *grown != input);
    CHECK(tail(*grown, new_size) == tail(input, old_size));
    // A tag that had to grow ends in at least 1024 zero bytes, which leaves room for later edits
    // without moving the audio again.
    CHECK((ByteVec(grown->begin() + long(new_size) - 1024, grown->begin() + long(new_size)) == ByteVec(1024, 0)));
    const ParsedFile reread = parsed(*grown);
    const Tag* with_picture = find(reread, TagType::Id3v2);
    CHECK(with_picture && with_picture->pictures.size() == 1);
}

TEST_CASE("mpeg write and clear keep the trailing tags byte-identical") {
    const ByteVec input = fixture("full.mp3");
    const uint64_t old_size = id3v2_size(input);
    const size_t trailing = 128 + 160;  // ID3v1 and the APE tag mutagen wrote
    const ByteVec end = ByteVec(input.end() - long(trailing), input.end());
    Tag tag(TagType::Id3v2);
    tag.modified = true;
    tag.items = {role(ItemKey::Title, std::string(3000, 'x'))};
    auto grown = written(input, ContainerType::Mpeg, tag);
    CHECK(grown && ByteVec(grown->end() - long(trailing), grown->end()) == end);
    // This covers the audio and the trailing tags in one comparison, since both lie behind the
    // front tag.
    CHECK(grown && tail(*grown, id3v2_size(*grown)) == tail(input, old_size));

    Tag empty(TagType::Id3v2);
    empty.modified = true;
    // A modified tag without items means removal: the old tag goes together with its padding, and
    // the output starts at the byte that followed it.
    auto cleared = written(input, ContainerType::Mpeg, empty);
    CHECK(cleared && *cleared == tail(input, old_size));
    const ParsedFile after = parsed(*cleared);
    CHECK(!find(after, TagType::Id3v2) && find(after, TagType::Id3v1));
    // Clearing a file that has no tag in front changes nothing.
    auto again = written(*cleared, ContainerType::Mpeg, empty);
    CHECK(again && *again == *cleared);
}

TEST_CASE("mpeg adds a tag in front of an untagged stream") {
    for (const char* name : {"plain.mp3", "plain.aac", "v1only.mp3"}) {
        const ByteVec input = fixture(name);
        const ParsedFile file = parsed(input);
        Tag tag(TagType::Id3v2);
        tag.modified = true;
        tag.items = {role(ItemKey::Title, "New")};
        auto out = written(input, file.container, tag);
        // The new tag is purely a prefix. For v1only.mp3 the comparison also takes in the ID3v1
        // tag at the end.
        CHECK(out && tail(*out, id3v2_size(*out)) == input);
        const ParsedFile back = parsed(*out);
        CHECK(back.container == file.container && text_of(find(back, TagType::Id3v2), ItemKey::Title) == "New");
    }
}

TEST_CASE("mpeg writes only the ID3v2 tag") {
    const ByteVec input = fixture("full.mp3");
    Tag v1 = *find(parsed(input), TagType::Id3v1);
    // The modified flag decides: the same ID3v1 tag is passed over while unmarked and refused with
    // an error once marked.
    auto untouched = written(input, ContainerType::Mpeg, v1);
    CHECK(untouched && *untouched == input);
    v1.modified = true;
    auto refused = written(input, ContainerType::Mpeg, v1);
    CHECK(!refused && refused.error().text == "Attempted to write a tag to a format that does not support it");
}

TEST_CASE("mpeg finds the first frame within the junk allowance, further behind a tag and its zero run") {
    const ByteVec audio = fixture("plain.mp3");
    Tag small(TagType::Id3v2);
    small.items = {role(ItemKey::Title, "T")};
    const ByteVec tag = render_id3v2(small, 0).value();
    // Builds front, then zeros, then junk, then audio. The junk byte 0x11 is neither zero nor a
    // sync byte, so it ends the zero run and cannot pass for the start of a frame.
    auto after = [&](const ByteVec& front, size_t zeros, size_t junk) {
        ByteVec out = front;
        out.resize(out.size() + zeros, 0);
        out.resize(out.size() + junk, 0x11);
        append(out, audio);
        return out;
    };
    // A bare stream: within 1024 bytes.
    CHECK(bool(parse(after({}, 0, 1000))));
    CHECK(!parse(after({}, 0, 1100)));
    // Behind a tag: past any zero run, then within 64 KiB.
    CHECK(bool(parse(after(tag, 0, 1100))));
    // 60,000 and 70,000 lie on either side of the 65,536 byte limit.
    CHECK(bool(parse(after(tag, 0, 60'000))));
    CHECK(!parse(after(tag, 0, 70'000)));
    // The audio starts 260,000 bytes behind the tag. It is found because the 200,000 zeros do not
    // count towards the limit, which leaves 60,000.
    CHECK(bool(parse(after(tag, 200'000, 60'000))));
    const ParsedFile far = parsed(after(tag, 200'000, 1100));
    CHECK(far.properties.sample_rate == 8000 && text_of(find(far, TagType::Id3v2), ItemKey::Title) == "T");
    // Sync bytes with reserved fields are no frame.
    ByteVec reserved = tag;
    // Three headers with one reserved value each: bitrate index 15 in 0xF0, version bits 01 in
    // 0xEB, and sample rate index 3 in 0x9C.
    append(reserved, ByteVec{0xFF, 0xFB, 0xF0, 0x00, 0xFF, 0xEB, 0x90, 0x00, 0xFF, 0xFB, 0x9C, 0x00});
    // The zeros keep the headers away from the end of the file, because a file that ends within
    // the first frame behind its tag is accepted, as the next test shows.
    reserved.resize(reserved.size() + 2000, 0);
    CHECK(!parse(reserved));
}

TEST_CASE("mpeg reads the tag of a file that ends at or in the first frame behind it") {
    const ByteVec encoded = fixture("cbr-plain.mp3");
    Tag small(TagType::Id3v2);
    small.items = {role(ItemKey::Title, "T")};
    const ByteVec tag = render_id3v2(small, 0).value();
    MemorySource whole(encoded);
    const auto first = find_stream_after_tags(whole, id3v2_size(encoded), encoded.size(), std::nullopt);
    CHECK(first && first->stream);
    const ByteVec audio = tail(encoded, first && first->stream ? size_t(first->stream->offset) : 0);
    const uint32_t frame = first && first->stream ? first->stream->header.length : 0;
    // With more than 8 bytes in the frame, half of it still holds the four header bytes, so that
    // case can expect a sample rate.
    CHECK(frame > 8);
    struct Case {
        const char* name;
        size_t padding;  // zero bytes behind the tag
        size_t kept;     // bytes of the stream behind them
    };
    const Case cases[] = {
        {"the tag alone", 0, 0},
        {"the tag and its zero padding", 500, 0},
        {"half a header", 0, 2},
        {"half the first frame", 0, frame / 2},
        {"the first frame and half the next header", 300, frame + 2},
    };
    for (const auto& c : cases) {
        // Remembered so that the case's name is printed below only if this round added a failure.
        const int failures = check::failures_in_case();
        ByteVec file = tag;
        file.resize(file.size() + c.padding, 0);
        file.insert(file.end(), audio.begin(), audio.begin() + long(c.kept));
        const ParsedFile read = parsed(file);
        CHECK(read.container == ContainerType::Mpeg && text_of(find(read, TagType::Id3v2), ItemKey::Title) == "T");
        // Nothing but whole frames counts.
        CHECK(read.properties.sample_count <= (c.kept < frame ? 0 : first->stream->header.samples));
        // The rate is known as soon as the four header bytes are there, even if the frame itself
        // is cut; with 0 or 2 bytes kept it stays 0.
        CHECK(read.properties.sample_rate == (c.kept >= 4 ? first->stream->header.sample_rate : 0));
        if (check::failures_in_case() != failures) std::fprintf(stderr, "  case: %s\n", c.name);
    }
    // Found by searching, a frame still needs its successor: junk, then a cut frame, is no stream.
    ByteVec junk = tag;
    // 100 bytes are well within the search allowance, so the refusal comes from the missing next
    // frame and not from the distance.
    junk.resize(junk.size() + 100, 0x11);
    junk.insert(junk.end(), audio.begin(), audio.begin() + long(frame / 2));
    CHECK(!parse(junk));
}

TEST_CASE("aac never looks for a tag inside the audio") {
    // An ADTS stream whose payload holds the bytes of an ID3v2 header.
    ByteVec input = fixture("plain.aac");
    // A complete ID3v2.4 header that announces 20 bytes of tag. A search through the whole file
    // would take it for a real one.
    const ByteVec fake = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    std::copy(fake.begin(), fake.end(), input.begin() + 200);
    const ParsedFile file = parsed(input);
    CHECK(file.container == ContainerType::Aac && file.tags.empty());
    Tag tag(TagType::Id3v2);
    tag.modified = true;
    tag.items = {role(ItemKey::Title, "Front")};
    auto out = written(input, ContainerType::Aac, tag);
    CHECK(out && tail(*out, id3v2_size(*out)) == input);
    Tag empty(TagType::Id3v2);
    empty.modified = true;
    // Clearing removes the front tag alone: the result equals the input, with the planted header
    // still in its payload.
    auto cleared = written(*out, ContainerType::Aac, empty);
    CHECK(cleared && *cleared == input);
}
