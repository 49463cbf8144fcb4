// The record builder's reading rules and apply_tags' writing rules, on generic tags.
#include <cstring>

#include "check.h"
#include "engine_helpers.h"
#include "lib/tag_fields.h"

using namespace melotag;
using engine::Item;
using engine::ItemKey;
using engine::Tag;
using engine::TagType;
using engine_helpers::role;

namespace {

// The one-byte default data is for tests where only the type and order matter.
engine::Picture picture(uint8_t type, std::string mime, std::vector<uint8_t> data = {1}) {
    engine::Picture p;
    p.type = type;
    p.mime = std::move(mime);
    p.data = std::move(data);
    return p;
}

size_t count(const Tag& tag, ItemKey key) {
    size_t n = 0;
    for (const auto& item : tag.items) n += item.key == key;
    return n;
}

// Returns the first match in item order, or null. The pointer goes into the tag's own list, so it
// must not be kept across a change to the items.
const Item* find(const Tag& tag, ItemKey key) {
    for (const auto& item : tag.items)
        if (item.key == key) return &item;
    return nullptr;
}

}  // namespace

TEST_CASE("names split at every comma and are trimmed of Unicode white space") {
    struct Row { const char* text; std::vector<std::string> names; };
    // Empty parts are kept, so there is always one name more than there are commas, and an empty
    // text gives one empty name. A semicolon does not split. The literal is broken before the A
    // because a hex escape would otherwise take it as another digit.
    const Row rows[] = {
        {"A, B", {"A", "B"}},
        {"A,,B", {"A", "", "B"}},
        {"A,", {"A", ""}},
        {"B;C", {"B;C"}},
        {"", {""}},
        {"\xE3\x80\x80" "A\xC2\xA0,\tB ", {"A", "B"}},  // U+3000, U+00A0
        {"Earth, Wind & Fire", {"Earth", "Wind & Fire"}},
    };
    for (const auto& row : rows) CHECK(split_names(row.text) == row.names);
}

TEST_CASE("a year is four digits after white space; positions are plain decimals") {
    struct YearRow { const char* text; std::optional<uint32_t> year; };
    // Only the first four characters after the white space count: 12345 gives 1234, while 20a1
    // fails because its third is no digit.
    const YearRow years[] = {{"2023-05-01", 2023}, {"  1999", 1999}, {"99", {}}, {"abcd", {}},
                             {"", {}}, {"12345", 1234}, {"\xE2\x80\x82" "2001", 2001}, {"20a1", {}}};
    for (const auto& row : years) CHECK(parse_year(row.text) == row.year);
    struct PartRow { const char* text; std::optional<uint32_t> value; };
    // Unlike a year, a position allows no leading white space and nothing after the digits, though
    // a plus sign and leading zeros pass. 4294967295 is the largest 32-bit value; one more is
    // refused, not wrapped.
    const PartRow parts[] = {{"7", 7}, {"+7", 7}, {"07", 7}, {" 7", {}}, {"-1", {}}, {"7/12", {}},
                             {"", {}}, {"+", {}}, {"4294967295", 4294967295u}, {"4294967296", {}}};
    for (const auto& row : parts) CHECK(parse_position_part(row.text) == row.value);
}

TEST_CASE("the record builder reads each field from its first item") {
    Tag tag(TagType::Id3v2);
    tag.items = {role(ItemKey::Title, "T1"), role(ItemKey::Title, "T2"),
                 role(ItemKey::TrackArtists, "A"), role(ItemKey::TrackArtists, "B;C"),
                 role(ItemKey::Year, "x"), role(ItemKey::RecordingDate, "2001"),
                 role(ItemKey::TrackTotal, "12"), role(ItemKey::DiscNumber, "1"),
                 role(ItemKey::Comment, "norm", "iTunNORM"), role(ItemKey::Comment, "the comment")};
    // A locator item placed before the text item of the same key tests that the first item decides
    // even when it is unusable.
    Item locator = role(ItemKey::AlbumTitle, "http://x");
    locator.kind = engine::ValueKind::Locator;
    tag.items.push_back(locator);
    tag.items.push_back(role(ItemKey::AlbumTitle, "later text"));
    // The first picture of type 3 is taken, not the first in the list. Its WebP type is not one
    // that reads back, so the record has data but no MIME type.
    tag.pictures = {picture(4, "image/png"), picture(3, "image/webp", {7}), picture(3, "image/jpeg", {8})};
    TagRecord r = build_record(tag);
    CHECK(r.title == "T1");
    // TrackArtists items are taken as whole names, one per item.
    CHECK((r.artists == std::vector<std::string>{"A", "B;C"}));
    // With no items the album artists are an empty list, not an absent value.
    CHECK(r.album_artists && r.album_artists->empty());
    CHECK(!r.album);   // the first album item is not text
    CHECK(!r.year);    // a year that fails to parse hides the date
    CHECK(r.track && !r.track->no && r.track->of == 12u);
    CHECK(r.disc && r.disc->no == 1u && !r.disc->of);
    // A comment without a description wins over an earlier one that has one; the next test shows
    // that a described comment is used when it is alone.
    CHECK(r.comment == "the comment");
    CHECK(r.image && r.image->data == std::vector<uint8_t>{7} && !r.image->mime_type && !r.image->description);
}

TEST_CASE("artists fall back to the single artist items, and a date stands in for the year") {
    Tag tag(TagType::Id3v2);
    tag.items = {role(ItemKey::TrackArtist, "A, B"), role(ItemKey::TrackArtist, "C"),
                 role(ItemKey::RecordingDate, "2001-02-03"), role(ItemKey::Comment, "only", "desc")};
    TagRecord r = build_record(tag);
    // Unlike TrackArtists, the single artist items are split at commas and their names joined in
    // order.
    CHECK((r.artists == std::vector<std::string>{"A", "B", "C"}));
    CHECK(r.year == 2001u);
    CHECK(r.comment == "only");
    CHECK(!build_record(Tag(TagType::Ape)).title);
}

TEST_CASE("apply_tags replaces present fields and leaves absent ones") {
    Tag tag(TagType::Id3v2);
    tag.items = {role(ItemKey::Title, "old"), role(ItemKey::TrackArtist, "X"),
                 role(ItemKey::TrackTotal, "9"), role(ItemKey::Genre, "keep"),
                 role(ItemKey::Comment, "norm", "iTunNORM"), role(ItemKey::Comment, "old comment")};
    TagRecord r;
    // An empty title is still present: it replaces the old text with an empty one and does not
    // remove the item.
    r.title = "";
    r.artists = std::vector<std::string>{"A", "B"};
    r.year = 999;
    // The track total is left unset, so the stored 9 must survive; the disc position below has
    // neither part and must add nothing.
    r.track = ApiPosition{3, std::nullopt};
    r.disc = ApiPosition{};
    r.album_artists = std::vector<std::string>{};
    r.comment = "new";
    apply_tags(r, tag);
    CHECK(tag.modified);
    CHECK(count(tag, ItemKey::Title) == 1 && find(tag, ItemKey::Title)->text.empty());
    // The single artist item gets only the first name, the other one both names joined by a comma.
    CHECK(find(tag, ItemKey::TrackArtist)->text == "A" && find(tag, ItemKey::TrackArtists)->text == "A, B");
    CHECK(count(tag, ItemKey::Year) == 0);  // no place for a year in ID3v2: the date carries it
    CHECK(find(tag, ItemKey::RecordingDate)->text == "999");
    CHECK(find(tag, ItemKey::TrackNumber)->text == "3" && find(tag, ItemKey::TrackTotal)->text == "9");
    CHECK(count(tag, ItemKey::DiscNumber) == 0 && count(tag, ItemKey::AlbumArtist) == 0);
    CHECK(find(tag, ItemKey::Genre)->text == "keep");
    // Only the plain comment is replaced; the described one stays, and stays first.
    CHECK(count(tag, ItemKey::Comment) == 2 && find(tag, ItemKey::Comment)->description == "iTunNORM");

    Tag vorbis(TagType::VorbisComment);
    TagRecord year;
    year.year = 2023;
    apply_tags(year, vorbis);
    // Vorbis comments get the year under both keys, ID3v2 above only as a date, and APE below only
    // as a year.
    CHECK(find(vorbis, ItemKey::Year)->text == "2023" && find(vorbis, ItemKey::RecordingDate)->text == "2023");
    Tag ape(TagType::Ape);
    apply_tags(year, ape);
    CHECK(count(ape, ItemKey::Year) == 1 && count(ape, ItemKey::RecordingDate) == 0);
}

TEST_CASE("a new cover removes every front cover, leads the list and keeps the rest") {
    const uint8_t png_signature[] = {0x89, 'P', 'N', 'G', 0, 0};
    struct Row { std::vector<uint8_t> before; std::vector<uint8_t> after; };
    // In the last row both pictures of type 3 go, the new one comes first, and 4 and 0 keep their
    // order behind it.
    const Row rows[] = {{{3, 4}, {3, 4}}, {{4}, {3, 4}}, {{}, {3}}, {{4, 3, 0, 3}, {3, 4, 0}}};
    for (const auto& row : rows) {
        Tag tag(TagType::Id3v2);
        for (uint8_t type : row.before) tag.pictures.push_back(picture(type, "image/jpeg"));
        TagRecord r;
        // The declared type contradicts the PNG bytes on purpose: the check below expects the
        // bytes to decide.
        r.image = ImageRecord{std::vector<uint8_t>(png_signature, png_signature + 6), "image/jpeg", "d"};
        apply_tags(r, tag);
        std::vector<uint8_t> types;
        for (const auto& p : tag.pictures) types.push_back(p.type);
        CHECK(types == row.after);
        CHECK(tag.pictures.front().mime == "image/png" && tag.pictures.front().description == "d");
    }
}
