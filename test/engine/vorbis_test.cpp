/*
 * Checks that Vorbis comments, picture blocks and base64 text are parsed and rendered correctly,
 * and that damaged input is refused. Most comment tests build their input bytes with a small local
 * encoder, so the parser and renderer are measured against a separate statement of the layout.
 * Parsed tags are then inspected by role, or rendered again and compared byte for byte. The
 * malformed cases start from a good body or block, then overwrite a length or cut the end off.
 */
#include <string>
#include <vector>

#include "check.h"
#include "engine/core/base64.h"
#include "engine/vorbis/comment.h"

using namespace melotag::engine;

namespace {

// Lays out the vendor length and text, the field count, then each field with its own length, all
// numbers being 32-bit little-endian. The lengths come from the strings themselves, so a body is
// consistent until a test patches it.
ByteVec comment_body(std::string_view vendor, const std::vector<std::string>& fields) {
    ByteVec out;
    put_le32(out, uint32_t(vendor.size()));
    append(out, vendor);
    put_le32(out, uint32_t(fields.size()));
    for (const auto& field : fields) {
        put_le32(out, uint32_t(field.size()));
        append(out, field);
    }
    return out;
}

// Returns the first match only, so a second item with the same key goes unnoticed. The pointer
// refers into tag.items and is valid only while that tag lives and its items are not changed.
const Item* find(const Tag& tag, ItemKey key) {
    for (const Item& item : tag.items) {
        if (item.key == key) return &item;
    }
    return nullptr;
}

// The marker keeps a missing item distinct from one whose text is empty.
std::string text_of(const Tag& tag, ItemKey key) {
    const Item* item = find(tag, key);
    return item ? item->text : "<none>";
}

const ByteVec tiny_png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R',
                          0, 0, 0, 7, 0, 0, 0, 5, 8, 6, 0, 0, 0};

}  // namespace

TEST_CASE("vorbis comment fields map to roles whatever their case") {
    struct Case {
        std::string field;
        ItemKey role;
        std::string text;
    };
    // COMMENT=c=d pins the split to the first equals sign, so the value keeps the second. COMPOSER
    // shows that a name without a role here is kept as Other and not dropped.
    const std::vector<Case> cases = {
        {"TITLE=T", ItemKey::Title, "T"},
        {"artist=A", ItemKey::TrackArtist, "A"},
        {"Artists=A, B", ItemKey::TrackArtists, "A, B"},
        {"ALBUM=Al", ItemKey::AlbumTitle, "Al"},
        {"YEAR=2023", ItemKey::Year, "2023"},
        {"date=2023-04-01", ItemKey::RecordingDate, "2023-04-01"},
        {"GENRE=Jazz", ItemKey::Genre, "Jazz"},
        {"TRACKNUMBER=3", ItemKey::TrackNumber, "3"},
        {"TrackTotal=12", ItemKey::TrackTotal, "12"},
        {"TOTALTRACKS=13", ItemKey::TrackTotal, "13"},
        {"DISCNUMBER=1", ItemKey::DiscNumber, "1"},
        {"DISCTOTAL=2", ItemKey::DiscTotal, "2"},
        {"totaldiscs=3", ItemKey::DiscTotal, "3"},
        {"ALBUMARTIST=AA", ItemKey::AlbumArtist, "AA"},
        {"COMMENT=c=d", ItemKey::Comment, "c=d"},
        {"COMPOSER=X", ItemKey::Other, "X"},
    };
    for (const Case& c : cases) {
        auto tag = parse_vorbis_comment(comment_body("v", {c.field}), false);
        CHECK(bool(tag) && tag->items.size() == 1);
        // The index below needs exactly one item, so a failed check must not fall through to it.
        if (!tag || tag->items.size() != 1) continue;
        const Item& item = tag->items[0];
        CHECK(item.key == c.role);
        // The name is kept as the file spelled it, which the byte for byte rendering below relies
        // on.
        CHECK(item.native_key == c.field.substr(0, c.field.find('=')));
        CHECK(item.text == c.text);
        CHECK(tag->vendor == "v");
    }
}

TEST_CASE("vorbis comment numbers in n/m form give a total unless a total field exists") {
    struct Case {
        std::vector<std::string> fields;
        std::string track, track_total, disc, disc_total;
    };
    // An explicit total wins over the one after the slash, whichever field comes first: 3/9 with a
    // total field of 12 gives 12 in both orders. An empty side yields no item at all, so "/12" has
    // a total but no number.
    const std::vector<Case> cases = {
        {{"TRACKNUMBER=3/12"}, "3", "12", "<none>", "<none>"},
        {{"tracknumber= 3 / 12 ", "DISCNUMBER=1/2"}, "3", "12", "1", "2"},
        {{"TRACKNUMBER=3/9", "TOTALTRACKS=12"}, "3", "12", "<none>", "<none>"},
        {{"TRACKTOTAL=12", "TRACKNUMBER=3/9"}, "3", "12", "<none>", "<none>"},
        {{"TRACKNUMBER=/12"}, "<none>", "12", "<none>", "<none>"},
        {{"TRACKNUMBER=3/"}, "3", "<none>", "<none>", "<none>"},
        {{"DISCNUMBER=2/4", "DISCTOTAL=5"}, "<none>", "<none>", "2", "5"},
    };
    for (const Case& c : cases) {
        auto tag = parse_vorbis_comment(comment_body("", c.fields), false);
        CHECK(bool(tag));
        if (!tag) continue;
        CHECK(text_of(*tag, ItemKey::TrackNumber) == c.track);
        CHECK(text_of(*tag, ItemKey::TrackTotal) == c.track_total);
        CHECK(text_of(*tag, ItemKey::DiscNumber) == c.disc);
        CHECK(text_of(*tag, ItemKey::DiscTotal) == c.disc_total);
    }
}

TEST_CASE("vorbis comment re-renders what it read byte for byte") {
    // These fields are easy to normalise by accident: a lower-case name, a field without an equals
    // sign, an empty name and an empty value. Each must come back unchanged and in its place.
    const ByteVec body = comment_body("vendor 1.0", {"title=Lower", "CUSTOM=x\xC3\xA9", "no equals sign", "=empty name",
                                                     "TRACKNUMBER=7", "EMPTY="});
    auto tag = parse_vorbis_comment(body, false);
    CHECK(bool(tag));
    if (tag) CHECK(render_vorbis_comment(*tag, false) == body);
}

TEST_CASE("vorbis comment renders role items under their keys") {
    Tag tag(TagType::VorbisComment);
    tag.vendor = "me";
    // No native_key is set, so the renderer has to pick the field name from the role.
    auto add = [&](ItemKey key, std::string text) {
        Item item;
        item.key = key;
        item.text = std::move(text);
        tag.items.push_back(item);
    };
    add(ItemKey::Title, "T");
    add(ItemKey::TrackArtists, "A, B");
    add(ItemKey::Year, "2023");
    add(ItemKey::TrackTotal, "12");
    CHECK(render_vorbis_comment(tag, false) ==
          comment_body("me", {"TITLE=T", "ARTISTS=A, B", "YEAR=2023", "TRACKTOTAL=12"}));
}

TEST_CASE("vorbis comment with lengths past its end is rejected") {
    // The body is 28 bytes: vendor length at 0, vendor at 4, field count at 10, first field length
    // at 14 and second at 21.
    const ByteVec good = comment_body("vendor", {"A=1", "B=2"});
    struct Case {
        size_t offset;  // of the length field to corrupt
        uint32_t value;
    };
    // Small errors are caught because later reads shift. A vendor length of 7 swallows the first
    // count byte, so the count reads as 0x03000000. A first field length of 4 takes a byte of the
    // next length, which then reads as 0x42000000.
    const std::vector<Case> cases = {
        {0, 7},                      // vendor longer than the body
        {0, 0xFFFFFFFF},
        {10, 3},                     // more fields than there are
        {10, 0x7FFFFFFF},
        {14, 4},                     // field runs past the end
    };
    for (const Case& c : cases) {
        // Each case patches a fresh copy, so corruptions do not add up.
        ByteVec bad = good;
        store_le32(bad.data() + c.offset, c.value);
        CHECK(!parse_vorbis_comment(bad, false));
    }
    // Every shorter prefix must fail, including the empty one, so a partial tag is never returned.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        CHECK(!parse_vorbis_comment(ByteView(good).first(cut), false));
    }
}

TEST_CASE("picture blocks round-trip, measure new images and reject cut lengths") {
    Picture picture;
    picture.type = 4;
    picture.mime = "image/png";
    picture.description = "back";
    picture.data = tiny_png;
    const ByteVec block = render_picture_block(picture);
    auto back = parse_picture_block(block);
    CHECK(bool(back));
    if (back) {
        CHECK(back->type == 4 && back->mime == "image/png" && back->description == "back" && back->data == tiny_png);
        // The picture was given no dimensions, so these values come from the PNG header in its
        // data.
        CHECK(back->width == 7 && back->height == 5 && back->depth == 32);
        // Dimensions read from a file are written back as they were.
        back->width = 99;
        CHECK(parse_picture_block(render_picture_block(*back))->width == 99);
    }
    for (size_t cut = 0; cut < block.size(); ++cut) CHECK(!parse_picture_block(ByteView(block).first(cut)));
    ByteVec huge_mime = block;
    // Offset 4 holds the MIME length, right after the four-byte type. Picture blocks store numbers
    // big-endian, unlike the comment body.
    store_be32(huge_mime.data() + 4, 0xFFFFFFF0);
    CHECK(!parse_picture_block(huge_mime));
}

TEST_CASE("Ogg pictures travel as base64 picture fields") {
    Tag tag(TagType::VorbisComment);
    Picture picture;
    picture.mime = "image/jpeg";
    picture.data = {0xFF, 0xD8, 0xFF, 1, 2, 3, 4};
    tag.pictures.push_back(picture);
    // The second argument turns on picture fields: with true, pictures are written and read as
    // base64 fields.
    const ByteVec body = render_vorbis_comment(tag, true);
    auto back = parse_vorbis_comment(body, true);
    // A decoded picture must not also remain among the items, or it would be held twice.
    CHECK(bool(back) && back->items.empty() && back->pictures.size() == 1);
    if (back && back->pictures.size() == 1) CHECK(back->pictures[0].data == picture.data);
    // Read as a FLAC comment, the field is just a field.
    auto plain = parse_vorbis_comment(body, false);
    CHECK(bool(plain) && plain->pictures.empty() && plain->items.size() == 1);
    // A field that does not decode stays a field.
    auto broken = parse_vorbis_comment(comment_body("", {"METADATA_BLOCK_PICTURE=!!!!"}), true);
    CHECK(bool(broken) && broken->pictures.empty() && broken->items.size() == 1);
}

TEST_CASE("base64 encodes and decodes the standard alphabet") {
    // Lengths from zero to six cover each padding case, and the last pair reaches the slash
    // character.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE", "//4="},
    };
    for (const auto& [plain, encoded] : vectors) {
        const ByteVec bytes(plain.begin(), plain.end());
        CHECK(base64_encode(bytes) == encoded);
        CHECK(base64_decode(encoded) == bytes);
    }
    // Padding may be left out: the two characters after "Zm9v" carry 12 bits, enough for one more
    // byte.
    CHECK(base64_decode("Zm9vYg") == ByteVec({'f', 'o', 'o', 'b'}));
    // "Z" and "Zm9vY" leave a single character over, whose 6 bits cannot fill a byte. The other
    // two contain characters outside the alphabet, and a space is not skipped.
    for (const char* bad : {"Z", "Zm9v*", "Zm 9v", "Zm9vY"}) CHECK(!base64_decode(bad));
}
