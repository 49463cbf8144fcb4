#include <fstream>
#include <iterator>
#include <string>

#include "check.h"
#include "engine_helpers.h"
#include "engine/core/container.h"
#include "engine/id3/v2.h"

using namespace melotag::engine;

namespace {

using namespace engine_helpers;

ByteVec fixture(const std::string& name) { return read_fixture("mpeg/" + name); }

uint64_t id3v2_size(const ByteVec& bytes) {
    MemorySource source(bytes);
    auto size = id3v2_size_at(source, 0);
    return size && *size ? **size : 0;
}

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
    size_t comments = 0;
    for (const auto& item : tag->items) comments += item.key == ItemKey::Comment;
    CHECK(comments == 2);

    const ParsedFile full = parsed(fixture("full.mp3"));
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
    Tag tag = *find(parsed(input), TagType::Id3v2);
    tag.modified = true;
    tag.items.push_back(role(ItemKey::AlbumArtist, "Someone"));
    auto same = written(input, ContainerType::Mpeg, tag);
    CHECK(same && same->size() == input.size() && id3v2_size(*same) == old_size);
    CHECK(same && tail(*same, old_size) == tail(input, old_size));
    const ParsedFile same_file = parsed(*same);
    const Tag* back = find(same_file, TagType::Id3v2);
    CHECK(back && back->version == 4 && text_of(back, ItemKey::AlbumArtist) == "Someone");

    tag.pictures.push_back(Picture{3, "image/jpeg", "", ByteVec(5000, 0xAB)});
    auto grown = written(input, ContainerType::Mpeg, tag);
    CHECK(bool(grown));
    const uint64_t new_size = id3v2_size(*grown);
    CHECK(new_size > old_size && *grown != input);
    CHECK(tail(*grown, new_size) == tail(input, old_size));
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
    CHECK(grown && tail(*grown, id3v2_size(*grown)) == tail(input, old_size));

    Tag empty(TagType::Id3v2);
    empty.modified = true;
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
        CHECK(out && tail(*out, id3v2_size(*out)) == input);
        const ParsedFile back = parsed(*out);
        CHECK(back.container == file.container && text_of(find(back, TagType::Id3v2), ItemKey::Title) == "New");
    }
}

TEST_CASE("mpeg writes only the ID3v2 tag") {
    const ByteVec input = fixture("full.mp3");
    Tag v1 = *find(parsed(input), TagType::Id3v1);
    auto untouched = written(input, ContainerType::Mpeg, v1);
    CHECK(untouched && *untouched == input);
    v1.modified = true;
    auto refused = written(input, ContainerType::Mpeg, v1);
    CHECK(!refused && refused.error().text == "Attempted to write a tag to a format that does not support it");
}

TEST_CASE("mpeg finds the first frame within the junk allowance and nowhere else") {
    const ByteVec audio = fixture("plain.mp3");
    Tag small(TagType::Id3v2);
    small.items = {role(ItemKey::Title, "T")};
    const ByteVec tag = render_id3v2(small, 0).value();
    auto with_junk = [&](size_t junk) {
        ByteVec out = tag;
        out.resize(out.size() + junk, 0x11);
        append(out, audio);
        return out;
    };
    CHECK(bool(parse(with_junk(1000))));
    CHECK(!parse(with_junk(1100)));
    // Sync bytes with reserved fields are no frame.
    ByteVec reserved = tag;
    append(reserved, ByteVec{0xFF, 0xFB, 0xF0, 0x00, 0xFF, 0xEB, 0x90, 0x00, 0xFF, 0xFB, 0x9C, 0x00});
    reserved.resize(reserved.size() + 2000, 0);
    CHECK(!parse(reserved));
}

TEST_CASE("aac never looks for a tag inside the audio") {
    // An ADTS stream whose payload holds the bytes of an ID3v2 header.
    ByteVec input = fixture("plain.aac");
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
    auto cleared = written(*out, ContainerType::Aac, empty);
    CHECK(cleared && *cleared == input);
}
