#include <string>
#include <vector>

#include "check.h"
#include "engine_helpers.h"

using namespace engine_helpers;

namespace {

const Item* named(const Tag* tag, std::string_view name) {
    if (!tag) return nullptr;
    for (const Item& item : tag->items)
        if (item.native_key == name) return &item;
    return nullptr;
}

// Where the first object with this GUID's first four bytes starts in the header, or 0.
size_t object_at(const ByteVec& file, std::initializer_list<uint8_t> guid_start) {
    const size_t header_size = size_t(le64(file.data() + 16));
    for (size_t at = 30; at + 24 <= header_size; at += size_t(le64(file.data() + at + 16))) {
        if (std::equal(guid_start.begin(), guid_start.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) return at;
        if (le64(file.data() + at + 16) < 24) break;
    }
    return 0;
}

}  // namespace

TEST_CASE("asf: properties from the file and stream properties objects") {
    struct Case {
        std::string fixture;
        uint32_t rate;
        uint8_t channels;
        uint32_t bitrate;
        uint64_t duration_ms;
    };
    for (const Case& c : std::vector<Case>{{"asf/plain.wma", 8000, 1, 24000, 320}, {"asf/stereo.wma", 22050, 2, 48000, 324}}) {
        const ParsedFile file = parsed(read_fixture(c.fixture));
        CHECK(file.container == ContainerType::Asf);
        const AudioProperties& p = file.properties;
        CHECK(p.codec == "WMA" && p.lossless == false);
        CHECK(p.sample_rate == c.rate && p.channels == c.channels && p.bitrate == c.bitrate);
        CHECK(p.duration_ms == c.duration_ms);
    }
}

TEST_CASE("asf: attributes keep their type and place through a rewrite") {
    const ByteVec original = read_fixture("asf/tagged.wma");
    const ParsedFile before = parsed(original);
    const Tag* tag = find(before, TagType::Asf);
    CHECK(tag != nullptr);
    if (!tag) return;
    CHECK(text_of(tag, ItemKey::Title) == "Tagged title");
    CHECK(text_of(tag, ItemKey::TrackNumber) == "4" && text_of(tag, ItemKey::TrackTotal) == "9");
    CHECK(text_of(tag, ItemKey::TrackArtists) == "One, Two");
    const Item* number = named(tag, "WM/TrackNumber");
    const Item* custom = named(tag, "Custom");
    CHECK(number && custom && number->flags != custom->flags);

    // The same tag written back: every attribute reads back with its own flags.
    Tag again = *tag;
    again.modified = true;
    again.items.push_back(role(ItemKey::AlbumTitle, "Added"));
    auto rewritten = written(original, ContainerType::Asf, again);
    CHECK(bool(rewritten));
    if (!rewritten) return;
    const ParsedFile after = parsed(*rewritten);
    const Tag* back = find(after, TagType::Asf);
    CHECK(back != nullptr);
    if (!back) return;
    for (const Item& item : tag->items) {
        const Item* found = item.native_key.empty() ? item_of(back, item.key) : named(back, item.native_key);
        CHECK(found && found->text == item.text && found->flags == item.flags);
    }
    CHECK(text_of(back, ItemKey::AlbumTitle) == "Added");
    // The data object and what follows it are the original's bytes.
    const size_t old_header = size_t(le64(original.data() + 16)), new_header = size_t(le64(rewritten->data() + 16));
    CHECK(rewritten->size() - new_header == original.size() - old_header);
    CHECK(std::equal(original.begin() + static_cast<std::ptrdiff_t>(old_header), original.end(),
                     rewritten->begin() + static_cast<std::ptrdiff_t>(new_header)));
}

TEST_CASE("asf: texts beyond the Basic Multilingual Plane and invalid UTF-8 survive as UTF-16") {
    const ByteVec original = read_fixture("asf/plain.wma");
    struct Case {
        std::string written, read;
    };
    const std::vector<Case> cases = {
        {"\xF0\x9F\x8E\xB5 note", "\xF0\x9F\x8E\xB5 note"},
        {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Tag tag(TagType::Asf);
        tag.items.push_back(role(ItemKey::Title, c.written));
        tag.items.push_back(role(ItemKey::Genre, c.written));
        auto result = written(original, ContainerType::Asf, tag);
        CHECK(bool(result));
        if (!result) continue;
        const ParsedFile file = parsed(*result);
        CHECK(text_of(find(file, TagType::Asf), ItemKey::Genre) == c.read);
        CHECK(text_of(find(file, TagType::Asf), ItemKey::Title) == c.read);
    }
}

TEST_CASE("asf: damaged headers are refused by the reader and the writer") {
    const ByteVec plain = read_fixture("asf/plain.wma");
    const ByteVec tagged = read_fixture("asf/tagged.wma");
    auto with = [](ByteVec bytes, size_t at, std::initializer_list<uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    const size_t extended = object_at(tagged, {0x40, 0xA4, 0xD0, 0xD2});
    CHECK(extended != 0);
    struct Case {
        ByteVec file;
        bool structure;  // the writer, which rebuilds the tag's objects, refuses it too
    };
    const std::vector<Case> cases = {
        {ByteVec(plain.begin(), plain.begin() + 200), true},     // cut inside the header
        {with(plain, 16, {0xFF, 0xFF, 0xFF}), true},             // a header larger than the file
        {with(plain, 30 + 16, {0xFF, 0xFF, 0xFF, 0x7F}), true},  // a child larger than the header
        {with(tagged, extended + 24, {0xFF, 0x7F}), false},      // more attributes than the object holds
    };
    for (const auto& [file, structure] : cases) {
        MemorySource source(file);
        auto type = detect_container(source);
        CHECK(type && *type == ContainerType::Asf);
        CHECK(!parse(file));
        Tag tag(TagType::Asf);
        tag.items.push_back(role(ItemKey::Title, "t"));
        if (structure) CHECK(!written(file, ContainerType::Asf, tag));
    }
}
