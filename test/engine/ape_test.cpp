#include <iterator>
#include <optional>
#include <string>

#include "check.h"
#include "engine_helpers.h"
#include "engine/ape/items.h"
#include "engine/ape/tag.h"
#include "engine/core/container.h"
#include "engine/ape/trailing_tags.h"

using namespace melotag::engine;

namespace {

using namespace engine_helpers;

ByteVec fixture(const std::string& name) { return read_fixture("ape/" + name); }

ByteRange ape_range(const ByteVec& bytes) {
    MemorySource source(bytes);
    auto trailing = locate_trailing_tags(source, 0);
    CHECK(trailing && trailing->ape);
    return trailing && trailing->ape ? *trailing->ape : ByteRange{};
}

ByteVec cut(const ByteVec& bytes, uint64_t from, uint64_t to) { return ByteVec(bytes.begin() + long(from), bytes.begin() + long(to)); }

// A footer-only APE tag laid out by hand, so the reader is not checked against our writer.
struct HandItem {
    std::string key;
    uint32_t flags;
    std::string value;
};

ByteVec hand_tag(uint32_t version, const std::vector<HandItem>& items, std::optional<uint32_t> count = {},
                 std::optional<uint32_t> size = {}) {
    ByteVec body;
    for (const auto& item : items) {
        put_le32(body, uint32_t(item.value.size()));
        put_le32(body, item.flags);
        append(body, item.key);
        body.push_back(0);
        append(body, item.value);
    }
    ByteVec out = body;
    append(out, std::string_view("APETAGEX"));
    put_le32(out, version);
    put_le32(out, size.value_or(uint32_t(body.size() + 32)));
    put_le32(out, count.value_or(uint32_t(items.size())));
    put_le32(out, 0);
    out.insert(out.end(), 8, 0);
    return out;
}

const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\1');

std::vector<ApeRawItem> raw_items_of(const ByteVec& region) {
    auto raw = read_ape_items(region);
    CHECK(bool(raw));
    return raw ? raw->items : std::vector<ApeRawItem>{};
}

std::string raw_value(const std::vector<ApeRawItem>& items, std::string_view key) {
    for (const auto& item : items) {
        if (item.key == key) return to_string(item.value);
    }
    return "<none>";
}

}  // namespace

TEST_CASE("ape tag reads roles, pairs, several values and pictures with keys in any case") {
    const ByteVec region = hand_tag(2000, {
        {"TITLE", 1, "T"},
        {"artist", 0, std::string("A\0B", 3)},
        {"Track", 0, " 3 / 12 "},
        {"Disc", 0, "/2"},
        {"ALBUMARTIST", 0, "AA"},
        {"Album Artist", 0, "BB"},
        {"Year", 0, "2001"},
        {"cover art (back)", 2, std::string("desc\0", 5) + png},
        {"Cover Art (Front)", 2, "no description separator"},
        {"Link", 4, "http://example.com/"},
    });
    auto tag = parse_ape_tag(region);
    CHECK(tag && tag->version == 2);
    const Tag* t = tag ? &*tag : nullptr;
    const Item* title = item_of(t, ItemKey::Title);
    CHECK(title && title->text == "T" && title->native_key == "TITLE" && (title->flags & 1));
    CHECK(t && t->items.size() == 11);
    CHECK(t && t->items[1].key == ItemKey::TrackArtist && t->items[1].text == "A");
    CHECK(t && t->items[2].key == ItemKey::TrackArtist && t->items[2].text == "B");
    CHECK(text_of(t, ItemKey::TrackNumber) == "3" && text_of(t, ItemKey::TrackTotal) == "12");
    CHECK(text_of(t, ItemKey::DiscNumber) == "<none>" && text_of(t, ItemKey::DiscTotal) == "2");
    CHECK(t && t->items[6].key == ItemKey::AlbumArtist && t->items[6].text == "AA" && t->items[6].native_key == "ALBUMARTIST");
    CHECK(t && t->items[7].key == ItemKey::AlbumArtist && t->items[7].text == "BB");
    CHECK(text_of(t, ItemKey::Year) == "2001");
    CHECK(t && t->pictures.size() == 1);
    if (t && t->pictures.size() == 1) {
        const Picture& back = t->pictures[0];
        CHECK(back.type == 4 && back.mime == "image/png" && back.description == "desc" && to_string(back.data) == png);
    }
    // A cover item without its description separator stays an opaque binary item.
    CHECK(t && t->items[9].kind == ValueKind::Binary && t->items[9].native_key == "Cover Art (Front)");
    CHECK(t && t->items[10].kind == ValueKind::Locator && t->items[10].text == "http://example.com/");

    // Version 1: no header, no item flags; every value is text.
    auto v1 = parse_ape_tag(hand_tag(1000, {{"Title", 2, "Old"}}));
    CHECK(v1 && v1->version == 1 && text_of(&*v1, ItemKey::Title) == "Old");
}

TEST_CASE("ape tag writes version 2 with header and footer, pairs and values rejoined") {
    Tag tag(TagType::Ape);
    tag.items = {role(ItemKey::Title, "T"),       role(ItemKey::TrackArtist, "A"),
                 role(ItemKey::TrackArtists, "A, B"), role(ItemKey::Year, "2023"),
                 role(ItemKey::RecordingDate, "2023"), role(ItemKey::TrackTotal, "12"),
                 role(ItemKey::DiscNumber, "1"),  role(ItemKey::AlbumArtist, "AA"),
                 role(ItemKey::DiscTotal, "2"),   role(ItemKey::Comment, "C")};
    tag.pictures.push_back(Picture{3, "image/png", "front", ByteVec(png.begin(), png.end())});
    auto bytes = render_ape_tag(tag);
    CHECK(bytes && bytes->size() > 64);
    if (!bytes || bytes->size() <= 64) return;
    const ByteVec& b = *bytes;
    CHECK(has_at(b, 0, "APETAGEX") && le32(b.data() + 8) == 2000 && le32(b.data() + 20) == 0xA0000000u);
    const size_t footer = b.size() - 32;
    CHECK(has_at(b, footer, "APETAGEX") && le32(b.data() + footer + 20) == 0x80000000u);
    CHECK(le32(b.data() + 12) == b.size() - 32 && le32(b.data() + 16) == 9);

    const auto items = raw_items_of(b);
    std::vector<std::string> keys;
    for (const auto& item : items) keys.push_back(item.key);
    CHECK((keys == std::vector<std::string>{"Title", "Artist", "Artists", "Year", "Track", "Disc", "Album Artist",
                                            "Comment", "Cover Art (Front)"}));
    CHECK(raw_value(items, "Track") == "0/12" && raw_value(items, "Disc") == "1/2");
    CHECK(raw_value(items, "Cover Art (Front)") == std::string("front\0", 6) + png);
    CHECK(items.size() == 9 && ape_value_type(items[8].flags) == ApeValueType::Binary);

    // Values read from one item go back into one item.
    auto multi = parse_ape_tag(hand_tag(2000, {{"Artist", 0, std::string("A\0B", 3)}, {"Link", 4, "x"}}));
    CHECK(bool(multi));
    auto again = render_ape_tag(*multi);
    CHECK(bool(again));
    const auto rejoined = raw_items_of(*again);
    CHECK(rejoined.size() == 2 && raw_value(rejoined, "Artist") == std::string("A\0B", 3));
    CHECK(rejoined.size() == 2 && rejoined[1].flags == 4);

    auto empty = render_ape_tag(Tag(TagType::Ape));
    CHECK(empty && empty->empty());
}

TEST_CASE("ape rewrite keeps the items the old tag marks read-only") {
    const ByteVec old = hand_tag(2000, {{"Title", 1, "Old"}, {"Genre", 0, "Rock"}, {"Composer", 1, "C"}});
    Tag changed(TagType::Ape);
    changed.items = {role(ItemKey::Genre, "Pop"), role(ItemKey::Title, "New"), role(ItemKey::Title, "Newer")};
    auto bytes = render_ape_tag_over(changed, old);
    CHECK(bool(bytes));
    const auto items = raw_items_of(*bytes);
    CHECK(items.size() == 3 && raw_value(items, "Title") == "Old" && raw_value(items, "Genre") == "Pop");
    CHECK(raw_value(items, "Composer") == "C" && items.size() == 3 && items[2].flags == 1);

    auto cleared = render_ape_tag_over(Tag(TagType::Ape), old);
    CHECK(bool(cleared));
    const auto kept = raw_items_of(*cleared);
    CHECK(kept.size() == 2 && raw_value(kept, "Title") == "Old" && raw_value(kept, "Composer") == "C");

    // Without an old tag nothing is read-only.
    auto fresh = render_ape_tag_over(changed, ByteView());
    CHECK(fresh && raw_value(raw_items_of(*fresh), "Title") == std::string("New\0Newer", 9));
}

TEST_CASE("ape tag rejects counts, sizes and keys that do not fit the region") {
    const std::vector<HandItem> one = {{"Title", 0, "T"}};
    ByteVec key_runs_out = hand_tag(2000, one);
    key_runs_out[13] = 'x';  // the key's NUL
    ByteVec control_key = hand_tag(2000, one);
    control_key[9] = 0x01;
    ByteVec value_too_long = hand_tag(2000, one);
    store_le32(value_too_long.data(), 1000);
    const struct {
        const char* name;
        ByteVec region;
    } cases[] = {
        {"one item more than stored", hand_tag(2000, one, 2)},
        {"a count no region can hold", hand_tag(2000, one, 0xFFFFFFFF)},
        {"a size past the region", hand_tag(2000, one, {}, 4000)},
        {"a size smaller than the footer", hand_tag(2000, one, {}, 16)},
        {"a value past the items", value_too_long},
        {"a key without its NUL", key_runs_out},
        {"a key with a control character", control_key},
        {"an unknown version", hand_tag(3000, one)},
        {"no footer", ByteVec(40, 0)},
        {"a region shorter than a footer", ByteVec(10, 0)},
    };
    CHECK(bool(parse_ape_tag(hand_tag(2000, one))));
    for (const auto& c : cases) {
        auto tag = parse_ape_tag(c.region);
        if (tag) std::fprintf(stderr, "  accepted: %s\n", c.name);
        CHECK(!tag);
    }
}

TEST_CASE("ape family parses each fixture's stream and tags") {
    const struct {
        const char* name;
        ContainerType container;
        uint32_t rate;
        std::vector<TagType> tags;
    } cases[] = {
        {"plain.ape", ContainerType::Ape, 8000, {}},
        {"tagged.ape", ContainerType::Ape, 8000, {TagType::Ape}},
        {"id3v2.ape", ContainerType::Ape, 8000, {TagType::Id3v2, TagType::Ape}},
        {"plain.mpc", ContainerType::Musepack, 44100, {}},
        {"tagged.mpc", ContainerType::Musepack, 44100, {TagType::Ape}},
        {"plain.wv", ContainerType::WavPack, 8000, {}},
        {"tagged.wv", ContainerType::WavPack, 8000, {TagType::Ape, TagType::Id3v1}},
    };
    for (const auto& c : cases) {
        const ParsedFile file = parsed(fixture(c.name));
        std::vector<TagType> types;
        for (const auto& tag : file.tags) types.push_back(tag.type);
        const bool right = file.container == c.container && types == c.tags && file.properties.sample_rate == c.rate &&
                           file.properties.channels == 1 && file.properties.duration_ms >= 190 &&
                           file.properties.duration_ms <= 210;
        if (!right) std::fprintf(stderr, "  wrong: %s\n", c.name);
        CHECK(right);
    }
    const ParsedFile tagged = parsed(fixture("tagged.ape"));
    const Tag* ape = find(tagged, TagType::Ape);
    CHECK(text_of(ape, ItemKey::TrackArtists) == "A, B" && text_of(ape, ItemKey::TrackTotal) == "12");
    CHECK(ape && ape->pictures.size() == 1 && ape->pictures[0].type == 3 && ape->pictures[0].mime == "image/png");
    CHECK(ape && ape->pictures.size() == 1 && ape->pictures[0].description == "front.png");
    const ParsedFile both = parsed(fixture("id3v2.ape"));
    CHECK(text_of(find(both, TagType::Id3v2), ItemKey::Title) == "ID3 Title");
    CHECK(text_of(find(both, TagType::Ape), ItemKey::Title) == "APE Title");
}

TEST_CASE("ape family rejects data that is no stream of its kind") {
    auto padded = [](std::string head) {
        ByteVec out(head.begin(), head.end());
        out.resize(400, 0);
        return out;
    };
    const ByteVec mpc = fixture("plain.mpc");
    ByteVec mpc_huge_packet = mpc;
    mpc_huge_packet[6] = 0xFF;  // a size field that never ends
    ByteVec mpc_version = mpc;
    mpc_version[11] = 7;
    ByteVec wv_version = fixture("plain.wv");
    wv_version[8] = 0x01;
    wv_version[9] = 0x03;
    ByteVec wv_block = fixture("plain.wv");
    store_le32(wv_block.data() + 4, 0x00FFFFFF);
    ByteVec mac_descriptor = fixture("plain.ape");
    store_le32(mac_descriptor.data() + 8, 12);
    ByteVec mac_channels = fixture("plain.ape");
    mac_channels[0x34 + 18] = 0;
    const struct {
        const char* name;
        ByteVec bytes;
    } cases[] = {
        {"MAC without a version", padded("MAC ")},
        {"MAC with a descriptor too small", mac_descriptor},
        {"MAC with no channels", mac_channels},
        {"MAC cut short", ByteVec{'M', 'A', 'C', ' ', 0x96, 0x0f}},
        {"MP+ of version 8", padded("MP+\x08")},
        {"MPCK without a stream header", padded("MPCKXX\x05")},
        {"MPCK with an endless packet size", mpc_huge_packet},
        {"MPCK of version 7", mpc_version},
        {"wvpk of an unknown version", wv_version},
        {"wvpk with a block past the end", wv_block},
        {"wvpk cut short", ByteVec{'w', 'v', 'p', 'k', 0x20, 0, 0, 0}},
    };
    CHECK(bool(parse(mpc)));
    // Stream version 7: ten frames at 48 kHz.
    ByteVec sv7 = padded(std::string("MP+\x17\x0a\0\0\0\0\0\x01\0", 12));
    auto seven = parse(sv7);
    CHECK(seven && seven->container == ContainerType::Musepack && seven->properties.sample_rate == 48000 &&
          seven->properties.duration_ms == 240);
    for (const auto& c : cases) {
        auto file = parse(c.bytes);
        if (file) std::fprintf(stderr, "  accepted: %s\n", c.name);
        CHECK(!file);
    }
}

TEST_CASE("ape family writes the APE tag in front of ID3v1 and keeps the rest byte-exact") {
    for (const char* name : {"tagged.wv", "tagged.mpc", "id3v2.ape"}) {
        const ByteVec input = fixture(name);
        const ParsedFile file = parsed(input);
        const ByteRange old = ape_range(input);
        Tag tag = *find(file, TagType::Ape);
        tag.modified = true;
        std::erase_if(tag.items, [](const Item& item) { return item.key == ItemKey::Comment; });
        tag.items.push_back(role(ItemKey::Comment, std::string(500, 'c')));
        auto out = written(input, file.container, tag);
        CHECK(bool(out));
        if (!out) continue;
        const ByteRange now = ape_range(*out);
        CHECK(now.offset == old.offset && now.length > old.length);
        CHECK(cut(*out, 0, now.offset) == cut(input, 0, old.offset));
        CHECK(cut(*out, now.end(), out->size()) == cut(input, old.end(), input.size()));
        const ParsedFile back = parsed(*out);
        CHECK(text_of(find(back, TagType::Ape), ItemKey::Comment) == std::string(500, 'c'));
        CHECK(back.tags.size() == file.tags.size());

        Tag empty(TagType::Ape);
        empty.modified = true;
        auto cleared = written(input, file.container, empty);
        ByteVec expected = cut(input, 0, old.offset);
        append(expected, cut(input, old.end(), input.size()));
        CHECK(cleared && *cleared == expected);
    }
    for (const char* name : {"plain.ape", "plain.mpc", "plain.wv"}) {
        const ByteVec input = fixture(name);
        const ParsedFile file = parsed(input);
        Tag tag(TagType::Ape);
        tag.modified = true;
        tag.items = {role(ItemKey::Title, "New")};
        auto out = written(input, file.container, tag);
        CHECK(out && cut(*out, 0, input.size()) == input);
        CHECK(out && text_of(find(parsed(*out), TagType::Ape), ItemKey::Title) == "New");
    }
}

TEST_CASE("ape family keeps a read-only item through write and clear") {
    const ByteVec input = fixture("tagged.ape");
    Tag empty(TagType::Ape);
    empty.modified = true;
    auto cleared = written(input, ContainerType::Ape, empty);
    CHECK(bool(cleared));
    const ParsedFile after = parsed(*cleared);
    const Tag* ape = find(after, TagType::Ape);
    CHECK(ape && ape->items.size() == 1 && ape->items[0].native_key == "Composer" && ape->items[0].text == "Locked Composer");
    CHECK(ape && ape->pictures.empty());
}

TEST_CASE("wavpack holds no ID3v2 tag") {
    Tag id3(TagType::Id3v2);
    id3.modified = true;
    id3.items = {role(ItemKey::Title, "T")};
    auto out = written(fixture("plain.wv"), ContainerType::WavPack, id3);
    CHECK(!out && out.error().text == "Attempted to write a tag to a format that does not support it");
}

TEST_CASE("wavpack DSD gives the one-bit rate and count, from the DSD block's rate power") {
    // wavpack's encoding of dsd/plain.dsf (DSD64, 20 ms): header rate 88200, power 2.
    const ByteVec input = read_fixture("reads/dsd64.wv");
    constexpr size_t dsd_block = 0x8E;  // the DSD audio sub-block: its id, a 3-byte size, the power
    CHECK(input.size() > dsd_block + 4 && (input[dsd_block] & 0x3F) == 0x0E && input[dsd_block + 4] == 2);
    const AudioProperties dsd64 = parsed(input).properties;
    CHECK(dsd64.sample_rate == 2822400 && dsd64.sample_count == 56448 && dsd64.duration_ms == 20 && dsd64.bits_per_sample == 1);
    ByteVec dsd128 = input;
    dsd128[dsd_block + 4] = 3;
    const AudioProperties doubled = parsed(dsd128).properties;
    CHECK(doubled.sample_rate == 5644800 && doubled.sample_count == 56448 && doubled.duration_ms == 10);
    // Without a power it can read, the rate is not known, and the file still reads.
    ByteVec unknown = input;
    unknown[dsd_block + 4] = 200;
    const AudioProperties none = parsed(unknown).properties;
    CHECK(none.sample_rate == 0 && none.duration_ms == 0 && none.channels == 2);
}
