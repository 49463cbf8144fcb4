/*
 * Assembles ID3v2 tags byte by byte for versions 2.2, 2.3 and 2.4, parses them, and checks the
 * items, pictures and raw bodies that result; rendered tags are taken apart again to check their
 * bytes. The frame builders encode sizes and flags as their version does, tag_of wraps the frames
 * in a header, and parsed() feeds the result to the parser. frames_of reads rendered 2.4 output
 * without the parser, so the writer is judged separately from the reader. Several tests also parse
 * what was rendered, to show that nothing is lost on the way. The last tests cover ID3v1 blocks
 * and rendering as 2.3.
 */
#include <string>
#include <vector>

#include "check.h"
#include "engine/id3/v1.h"
#include "engine/id3/v2.h"
#include "engine_helpers.h"

using namespace melotag::engine;
using engine_helpers::cat;
using engine_helpers::role;

namespace {

ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
// Seven bits a byte with the top bit clear, so a size can never look like an MPEG sync. 300
// becomes 00 00 02 2C, since 2 * 128 + 44 = 300. Values of 2^28 or more lose their upper bits.
ByteVec syncsafe(uint32_t n) { return {uint8_t(n >> 21 & 127), uint8_t(n >> 14 & 127), uint8_t(n >> 7 & 127), uint8_t(n & 127)}; }
// Big-endian in the given number of bytes; bits that do not fit the width are dropped.
ByteVec be(uint32_t n, int width) {
    ByteVec v;
    for (int i = width - 1; i >= 0; --i) v.push_back(uint8_t(n >> (8 * i)));
    return v;
}

// A 2.2 frame header has six bytes: a three-letter id and a three-byte size, with no flags.
ByteVec frame22(std::string_view id, const ByteVec& body) { return cat({bytes(id), be(uint32_t(body.size()), 3), body}); }
// The size is a plain 32-bit number here but syncsafe in frame24. The two agree below 128, so only
// longer bodies reveal a mix-up.
ByteVec frame23(std::string_view id, const ByteVec& body, uint16_t flags = 0) {
    return cat({bytes(id), be(uint32_t(body.size()), 4), be(flags, 2), body});
}
ByteVec frame24(std::string_view id, const ByteVec& body, uint16_t flags = 0) {
    return cat({bytes(id), syncsafe(uint32_t(body.size())), be(flags, 2), body});
}
// The stored size leaves out the ten header bytes. The zero after the version is the revision.
ByteVec tag_of(uint8_t version, uint8_t flags, const ByteVec& content) {
    return cat({bytes("ID3"), {version, 0, flags}, syncsafe(uint32_t(content.size())), content});
}
// Latin-1 text frame body.
ByteVec text0(std::string_view s) { return cat({{0}, bytes(s)}); }
// Encoding byte 3 marks UTF-8, which is what the renderer is expected to write for 2.4.
ByteVec text3(std::string_view s) { return cat({{3}, bytes(s)}); }

// What an unsynchronising writer stores: a zero after every 0xFF that precedes a
// byte of 0xE0 or more, a zero, or the end.
ByteVec unsync(const ByteVec& in) {
    ByteVec out;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        // For example FF E0 01 FF 00 FF becomes FF 00 E0 01 FF 00 00 FF 00. The case of a
        // following zero matters: without it, the reader would take a genuine FF 00 for a stuffed
        // one and drop the zero.
        if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] >= 0xE0 || in[i + 1] == 0)) out.push_back(0);
    }
    return out;
}

// A failed parse is recorded, then an empty tag is returned, so the caller's later checks fail
// instead of dereferencing an error.
Tag parsed(const ByteVec& tag_bytes) {
    auto tag = parse_id3v2(tag_bytes);
    CHECK(bool(tag));
    return tag ? *tag : Tag();
}

// Keeps tag order and repeats, so a comparison also checks the number of values and their
// sequence.
std::vector<std::string> texts(const Tag& tag, ItemKey key) {
    std::vector<std::string> out;
    for (const auto& item : tag.items) {
        if (item.key == key) out.push_back(item.text);
    }
    return out;
}
using Texts = std::vector<std::string>;

// Returns the first match, or null. The pointer leads into the tag's own items, so the tag must
// outlive it.
const Item* native(const Tag& tag, std::string_view key) {
    for (const auto& item : tag.items) {
        if (item.native_key == key) return &item;
    }
    return nullptr;
}

// The frames of a rendered 2.4 tag as (id, flags, body).
struct RawFrame {
    std::string id;
    uint16_t flags;
    ByteVec body;
};
// Starts behind the ten-byte tag header and stops at a zero where an id would begin, which is the
// padding. It expects a well-formed tag with no extended header and with syncsafe sizes, so it
// does not suit 2.3 output.
std::vector<RawFrame> frames_of(const ByteVec& tag) {
    std::vector<RawFrame> out;
    size_t at = 10;
    while (at + 10 <= tag.size() && tag[at] != 0) {
        const uint32_t size = uint32_t(tag[at + 4]) << 21 | uint32_t(tag[at + 5]) << 14 | uint32_t(tag[at + 6]) << 7 | tag[at + 7];
        out.push_back({std::string(tag.begin() + long(at), tag.begin() + long(at) + 4), be16(tag.data() + at + 8),
                       ByteVec(tag.begin() + long(at) + 10, tag.begin() + long(at + 10 + size))});
        at += 10 + size;
    }
    return out;
}

}  // namespace

TEST_CASE("id3v2 writes 2.4 in the fixed layout and reads it back exactly") {
    Tag tag(TagType::Id3v2);
    const std::string unicode = "Ünïcødé \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC";
    // A disc total is given without a disc number, and both a recording date and a year are set,
    // to see how roles that share a frame or lack one are written.
    tag.items = {role(ItemKey::Title, unicode), role(ItemKey::TrackArtist, "A"), role(ItemKey::TrackArtists, "A, B"),
                 role(ItemKey::TrackNumber, "3"), role(ItemKey::TrackTotal, "12"), role(ItemKey::DiscTotal, "2"),
                 role(ItemKey::RecordingDate, "2023"), role(ItemKey::Comment, "said \xE2\x80\x9Chi\xE2\x80\x9D"),
                 role(ItemKey::Year, "2023")};
    Item mood;
    mood.native_key = "TXXX";
    mood.description = "MOOD";
    mood.text = "calm";
    Item priv;
    priv.native_key = "PRIV";
    priv.kind = ValueKind::Binary;
    // The bytes FF 00 and FF E0 are the ones unsynchronisation would alter, so an unchanged body
    // shows that it was not applied.
    priv.binary = {'o', 'w', 0, 0xFF, 0x00, 0xFF, 0xE0};
    priv.flags = 0x1000;  // read-only
    tag.items.push_back(mood);
    tag.items.push_back(priv);
    tag.pictures.push_back(Picture{3, "image/png", "front \xC3\xA9", {0x89, 'P', 'N', 'G', 0xFF, 0x00}});

    auto rendered = render_id3v2(tag, 100);
    CHECK(bool(rendered));
    const ByteVec& out = *rendered;
    // Major version 4, revision 0 and no header flags: neither unsynchronisation nor an extended
    // header.
    CHECK(has_at(out, 0, std::string_view("ID3\x04\x00\x00", 6)));
    // The header size counts frames and padding but not the header itself.
    CHECK(out.size() == 10 + (uint32_t(out[6]) << 21 | uint32_t(out[7]) << 14 | uint32_t(out[8]) << 7 | out[9]));
    // The second argument of render_id3v2 is the number of zero bytes to put behind the frames.
    CHECK((ByteVec(out.end() - 100, out.end()) == ByteVec(100, 0)));

    std::vector<std::string> ids;
    for (const auto& f : frames_of(out)) {
        ids.push_back(f.id);
        if (f.id == "TRCK") CHECK(f.body == text3("3/12"));
        // A total with no number gets 0 before the slash, as the frame cannot hold a total alone.
        // Reading it back therefore yields a disc number of "0".
        if (f.id == "TPOS") CHECK(f.body == text3("0/2"));
        // UTF-8 encoding, the placeholder language XXX, an empty description with its terminator,
        // then the text.
        if (f.id == "COMM") CHECK(has_at(f.body, 0, std::string_view("\x03XXX\x00said", 9)));
        if (f.id == "PRIV") CHECK(f.flags == 0x1000 && f.body == priv.binary);
    }
    // The year role has no frame of its own in 2.4; the ARTISTS key is a TXXX description.
    CHECK((ids == std::vector<std::string>{"TIT2", "TPE1", "TXXX", "TRCK", "TPOS", "TDRC", "COMM", "TXXX", "PRIV", "APIC"}));

    const Tag back = parsed(out);
    CHECK(back.version == 4);
    CHECK(texts(back, ItemKey::Title) == Texts{unicode});
    CHECK(texts(back, ItemKey::TrackArtists) == Texts{"A, B"});
    // For this TXXX frame the native key is the description, not the frame id; the MOOD frame
    // below keeps TXXX.
    CHECK(native(back, "ARTISTS") != nullptr);
    CHECK(texts(back, ItemKey::TrackNumber) == Texts{"3"});
    CHECK(texts(back, ItemKey::TrackTotal) == Texts{"12"});
    CHECK(texts(back, ItemKey::DiscNumber) == Texts{"0"});
    CHECK(texts(back, ItemKey::DiscTotal) == Texts{"2"});
    CHECK(texts(back, ItemKey::Year).empty());
    const Item* comment = native(back, "COMM");
    CHECK(comment && comment->key == ItemKey::Comment && comment->language == "XXX" && comment->description.empty());
    const Item* txxx = native(back, "TXXX");
    CHECK(txxx && txxx->description == "MOOD" && txxx->text == "calm" && txxx->key == ItemKey::Other);
    const Item* raw = native(back, "PRIV");
    CHECK(raw && raw->binary == priv.binary && raw->flags == 0x1000);
    CHECK(back.pictures.size() == 1 && back.pictures[0] == tag.pictures[0]);

    // Reading and writing again changes nothing.
    auto again = render_id3v2(back, 100);
    // The disc number "0" gained in reading makes no difference, as it renders to the same "0/2".
    CHECK(again && *again == out);
}

TEST_CASE("id3v2 joins the items of one text frame and splits them again") {
    Tag tag(TagType::Id3v2);
    // The two artists stand apart with the title between them, so joining has to work by role and
    // not by neighbouring items.
    tag.items = {role(ItemKey::TrackArtist, "One"), role(ItemKey::Title, "T"), role(ItemKey::TrackArtist, "Two"),
                 role(ItemKey::TrackArtists, "One"), role(ItemKey::TrackArtists, "Two")};
    auto out = render_id3v2(tag, 0);
    CHECK(bool(out));
    auto frames = frames_of(*out);
    CHECK(frames.size() == 3);
    // A joined frame takes the place of its first item. The explicit length is needed because a
    // view made from the literal alone would end at the first zero.
    CHECK(frames[0].id == "TPE1" && frames[0].body == text3(std::string_view("One\0Two", 7)));
    // The description is the first string in the body and is not counted among the values.
    CHECK(frames[2].id == "TXXX" && frames[2].body == text3(std::string_view("ARTISTS\0One\0Two", 15)));
    const Tag back = parsed(*out);
    CHECK((texts(back, ItemKey::TrackArtist) == Texts{"One", "Two"}));
    CHECK((texts(back, ItemKey::TrackArtists) == Texts{"One", "Two"}));
}

TEST_CASE("id3v2 keeps a frame of thousands of values as one opaque frame") {
    // Two bytes a value would otherwise cost an item of its own each.
    std::string many;
    for (int i = 0; i < 5000; ++i) many += std::string("a\0", 2);
    for (const ByteVec& body : {text0(many), cat({text0(std::string("ARTISTS\0", 8)), bytes(many)})}) {
        // The plain body is one encoding byte longer than the values. The other also holds
        // "ARTISTS" and its zero, eight bytes more, which tells the two apart.
        const std::string id = body.size() > many.size() + 1 ? "TXXX" : "TPE1";
        const Tag tag = parsed(tag_of(4, 0, frame24(id, body)));
        CHECK(tag.items.size() == 1);
        // Staying opaque, the frame also loses its role, so a search for the track artist does not
        // find it.
        CHECK(tag.items.front().key == ItemKey::Other && tag.items.front().native_key == id);
        auto out = render_id3v2(tag, 0);
        // The body returns byte for byte, with its Latin-1 encoding byte and final zero, and is
        // not re-encoded as UTF-8.
        CHECK(bool(out) && frames_of(*out).size() == 1 && frames_of(*out)[0].body == body);
    }
    std::string few;
    for (int i = 0; i < 3; ++i) few += std::string("a\0", 2);
    // A short list is still split, and the zero after the last value adds no fourth item.
    CHECK(parsed(tag_of(4, 0, frame24("TPE1", text0(few)))).items.size() == 3);
}

TEST_CASE("id3v2 renders nothing for an empty tag") {
    auto out = render_id3v2(Tag(TagType::Id3v2), 1024);
    // The padding asked for is dropped too. The call succeeds with no bytes, which is different
    // from an error.
    CHECK(out && out->empty());
}

TEST_CASE("id3v2 decodes the four text encodings to UTF-8") {
    struct Case {
        ByteVec body;
        Texts expected;
    };
    // The first byte selects the encoding: 0 Latin-1, 1 UTF-16 with a byte order mark, 2
    // big-endian UTF-16 without one, 3 UTF-8. In the surrogate case, the units D83D and DE00
    // combine to U+1F600.
    const Case cases[] = {
        {{0, 'c', 'a', 'f', 0xE9}, {"caf\xC3\xA9"}},
        {{1, 0xFF, 0xFE, 'c', 0, 0xE9, 0}, {"c\xC3\xA9"}},
        {{1, 0xFE, 0xFF, 0, 'c', 0, 0xE9}, {"c\xC3\xA9"}},
        {{1, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, {"\xF0\x9F\x98\x80"}},  // a surrogate pair
        {{2, 0x65, 0xE5, 0x67, 0x2C}, {"\xE6\x97\xA5\xE6\x9C\xAC"}},
        {{3, 0xE6, 0x97, 0xA5, 0}, {"\xE6\x97\xA5"}},  // a trailing terminator adds no value
        // Several values, each UTF-16 value with its own byte order mark.
        {{1, 0xFF, 0xFE, 'A', 0, 0, 0, 0xFE, 0xFF, 0, 'B'}, {"A", "B"}},
        {{0, 'A', 0, 'B', 0}, {"A", "B"}},
    };
    for (const auto& c : cases) {
        const Tag tag = parsed(tag_of(4, 0, frame24("TPE1", c.body)));
        CHECK(texts(tag, ItemKey::TrackArtist) == c.expected);
    }
    // Descriptions follow the frame's encoding too.
    const ByteVec comm = {1, 'e', 'n', 'g', 0xFF, 0xFE, 'd', 0, 0, 0, 0xFF, 0xFE, 't', 0};
    // Description and text each carry their own byte order mark, and a two-byte zero separates
    // them.
    const Tag tag = parsed(tag_of(3, 0, frame23("COMM", comm)));
    CHECK(tag.items.size() == 1 && tag.items[0].description == "d" && tag.items[0].text == "t" &&
          tag.items[0].language == "eng");
}

TEST_CASE("id3v2 undoes unsynchronisation of the whole tag and of single frames") {
    const ByteVec data = {0xFF, 0xE0, 0x01, 0xFF, 0x00, 0xFF};
    const ByteVec apic = cat({{0}, bytes("image/png"), {0, 3, 0}, data});
    // 2.3: the whole tag is unsynchronised; frame sizes count the bytes before it.
    const Tag v23 = parsed(tag_of(3, 0x80, unsync(cat({frame23("APIC", apic), frame23("TIT2", text0("\xFFT"))}))));
    CHECK(v23.pictures.size() == 1 && v23.pictures[0].data == data);
    CHECK(texts(v23, ItemKey::Title) == Texts{"\xC3\xBFT"});
    // 2.4: per frame, with a data length indicator; frame sizes count the stored bytes.
    const ByteVec stored = cat({syncsafe(uint32_t(apic.size())), unsync(apic)});
    // Flag 0x0002 marks the frame as unsynchronised and 0x0001 announces the four-byte length.
    // That length says 19, the size after undoing, while the frame size is 4 + 22 = 26.
    const Tag v24 = parsed(tag_of(4, 0, cat({frame24("APIC", stored, 0x0003), frame24("TIT2", text3("after"))})));
    CHECK(v24.pictures.size() == 1 && v24.pictures[0].data == data);
    CHECK(texts(v24, ItemKey::Title) == Texts{"after"});
}

TEST_CASE("id3v2 skips an extended header and keeps the frame after it") {
    const ByteVec title = frame23("TIT2", text0("First"));
    // Two flag bytes and four bytes of padding size make 6; with the size field itself, ten bytes
    // are skipped.
    const ByteVec ext23 = cat({be(6, 4), {0, 0}, be(0, 4)});  // size excludes itself
    CHECK(texts(parsed(tag_of(3, 0x40, cat({ext23, title}))), ItemKey::Title) == Texts{"First"});
    // The checksum adds four bytes, so the size is 10 and the frames begin 14 bytes in.
    const ByteVec ext23_crc = cat({be(10, 4), {0x80, 0}, be(0, 4), be(0x12345678, 4)});
    CHECK(texts(parsed(tag_of(3, 0x40, cat({ext23_crc, title}))), ItemKey::Title) == Texts{"First"});
    // Four size bytes, a count of flag bytes and one flag byte. Skipping by the 2.3 rule would go
    // four bytes too far and swallow the id of the first frame.
    const ByteVec ext24 = cat({syncsafe(6), {1, 0}});  // size includes itself
    CHECK(texts(parsed(tag_of(4, 0x40, cat({ext24, frame24("TIT2", text3("First"))}))), ItemKey::Title) == Texts{"First"});
    // An extended header larger than the tag is malformed.
    CHECK(!parse_id3v2(tag_of(4, 0x40, cat({syncsafe(100), {1, 0}}))));
    // Two bytes cannot hold even the four-byte size field.
    CHECK(!parse_id3v2(tag_of(3, 0x40, {0, 0})));
}

TEST_CASE("id3v2 converts 2.2 frames to their 2.4 form") {
    // The content mixes frames that have a role, one with a 2.4 name but no role (TCM), one with
    // neither (XYZ) and a picture.
    const ByteVec content = cat({frame22("TT2", text0("Title")), frame22("TP1", text0("Artist")),
                                 frame22("TRK", text0("4/10")), frame22("TYE", text0("1998")),
                                 frame22("COM", cat({{0}, bytes("eng"), {0}, bytes("Note")})),
                                 frame22("XYZ", text0("no later form")), frame22("TCM", text0("Composer")),
                                 frame22("PIC", cat({{0}, bytes("JPG"), {4}, bytes("back"), {0, 0xFF, 0xD8}}))});
    const Tag tag = parsed(tag_of(2, 0, content));
    CHECK(tag.version == 2);
    CHECK(texts(tag, ItemKey::Title) == Texts{"Title"});
    CHECK(texts(tag, ItemKey::TrackArtist) == Texts{"Artist"});
    CHECK(texts(tag, ItemKey::TrackNumber) == Texts{"4"} && texts(tag, ItemKey::TrackTotal) == Texts{"10"});
    CHECK(texts(tag, ItemKey::RecordingDate) == Texts{"1998"});
    CHECK(texts(tag, ItemKey::Comment) == Texts{"Note"});
    const Item* composer = native(tag, "TCOM");
    // A frame without a role keeps its raw body, encoding byte included, under the new id.
    CHECK(composer && composer->binary == text0("Composer"));
    // Title, artist, track number, track total, date, comment and composer; the picture is held
    // separately.
    CHECK(tag.items.size() == 7);  // XYZ has no 2.4 form
    // The three-letter format JPG of 2.2 becomes a full MIME type.
    CHECK(tag.pictures.size() == 1 && tag.pictures[0].mime == "image/jpeg" && tag.pictures[0].type == 4 &&
          tag.pictures[0].description == "back" && (tag.pictures[0].data == ByteVec{0xFF, 0xD8}));
}

TEST_CASE("id3v2 merges 2.3 dates into TDRC and renames frames 2.4 renamed") {
    // TIME stands before TYER, so the parts must be gathered before they are joined. TDAT holds
    // day then month: 0403 is 4 March, which gives 03-04 in the result.
    const Tag tag = parsed(tag_of(3, 0, cat({frame23("TIME", text0("0506")), frame23("TYER", text0("2001")),
                                             frame23("TDAT", text0("0403")), frame23("TORY", text0("1990"))})));
    CHECK(texts(tag, ItemKey::RecordingDate) == Texts{"2001-03-04T05:06"});
    CHECK(native(tag, "TDAT") == nullptr && native(tag, "TIME") == nullptr);
    const Item* original = native(tag, "TDOR");
    // TORY only changes its name; the value stays in the raw body and gains no role.
    CHECK(original && original->binary == text0("1990"));
    // A year alone, and a date frame that is no day.
    const Tag year = parsed(tag_of(3, 0, cat({frame23("TYER", text0("1987")), frame23("TDAT", text0("x"))})));
    CHECK(texts(year, ItemKey::RecordingDate) == Texts{"1987"});
    // The unusable day frame is kept as it is, so its content is not lost, while the year still
    // becomes the date.
    CHECK(native(year, "TDAT") != nullptr);
}

TEST_CASE("id3v2 reads genre references as the genre's name") {
    struct Case {
        std::string_view stored;
        Texts expected;
    };
    // Text after a reference replaces the name it stands for, so "(4)Eurodisco" gives one genre,
    // and "(17)Rock" does not give Rock twice. A double bracket is an escaped literal one. A
    // number without a known genre stays as written, and "1990s" is no reference because it is not
    // all digits.
    const Case cases[] = {
        {"(17)", {"Rock"}},
        {"17", {"Rock"}},
        {"(17)Rock", {"Rock"}},
        {"(4)Eurodisco", {"Eurodisco"}},
        {"(17)(18)", {"Rock", "Techno"}},
        {"(RX)", {"Remix"}},
        {"((Parenthesised)", {"(Parenthesised)"}},
        {"(200)", {"(200)"}},
        {"1990s", {"1990s"}},
        {"Jazz", {"Jazz"}},
        {std::string_view("0\0Jazz", 6), {"Blues", "Jazz"}},
    };
    for (const auto& c : cases) {
        CHECK(texts(parsed(tag_of(4, 0, frame24("TCON", text0(c.stored)))), ItemKey::Genre) == c.expected);
    }
}

TEST_CASE("id3v2 splits number pairs at the slash and trims the parts") {
    struct Case {
        std::string_view stored;
        Texts number, total;
    };
    // An empty half gives no item at all, not an item with empty text.
    const Case cases[] = {
        {" 3 / 12 ", {"3"}, {"12"}}, {"3", {"3"}, {}}, {"/12", {}, {"12"}}, {"3/", {"3"}, {}}, {"", {}, {}},
    };
    for (const auto& c : cases) {
        // The same text goes into both frames, as track and disc numbers must follow the same
        // rules.
        const Tag tag = parsed(tag_of(4, 0, cat({frame24("TRCK", text0(c.stored)), frame24("TPOS", text0(c.stored))})));
        CHECK(texts(tag, ItemKey::TrackNumber) == c.number && texts(tag, ItemKey::TrackTotal) == c.total);
        CHECK(texts(tag, ItemKey::DiscNumber) == c.number && texts(tag, ItemKey::DiscTotal) == c.total);
    }
}

TEST_CASE("id3v2 keeps compressed and encrypted frames as opaque 2.4 frames") {
    // 2.3 compressed: the inflated size comes first; in 2.4 it is the data length indicator.
    const ByteVec zdata = {0x78, 0x9C, 0x01, 0x02};
    const Tag v23 = parsed(tag_of(3, 0, frame23("TIT2", cat({be(300, 4), zdata}), 0x0080)));
    CHECK(v23.items.size() == 1 && v23.items[0].key == ItemKey::Other);
    // Flag 0x0080 becomes 0x0008 for compression plus 0x0001 for the data length. The size 300
    // changes from 00 00 01 2C to 00 00 02 2C, while the compressed bytes are left alone.
    CHECK(v23.items[0].flags == 0x0009 && v23.items[0].binary == cat({syncsafe(300), zdata}));
    const Tag v24 = parsed(tag_of(4, 0, frame24("TALB", cat({{0x80}, zdata}), 0x1004)));
    // Here 0x1000 is read-only and 0x0004 encryption. The method byte 0x80 stays in front of the
    // data, as the body cannot be interpreted without it.
    CHECK(v24.items.size() == 1 && v24.items[0].flags == 0x1004 && v24.items[0].binary == cat({{0x80}, zdata}));
    auto out = render_id3v2(v23, 0);
    CHECK(out && frames_of(*out).size() == 1 && frames_of(*out)[0].flags == 0x0009);
}

TEST_CASE("id3v2 reads 2.4 frame sizes stored as plain numbers") {
    const std::string long_title(255, 'x');  // 256 bytes with the encoding: 00 00 01 00
    // None of the size bytes has its top bit set, so they are also valid as syncsafe, where they
    // would mean 128. That reading ends in the middle of the title; only 256 leads to the TPE1
    // frame behind it.
    const ByteVec frame = cat({bytes("TIT2"), be(256, 4), {0, 0}, text0(long_title)});
    const Tag tag = parsed(tag_of(4, 0, cat({frame, frame24("TPE1", text0("Next"))})));
    CHECK(texts(tag, ItemKey::Title) == Texts{long_title});
    CHECK(texts(tag, ItemKey::TrackArtist) == Texts{"Next"});
}

TEST_CASE("id3v2 rejects malformed sizes and stops at a truncated frame") {
    ByteVec tag = tag_of(4, 0, frame24("TIT2", text0("Title")));
    ByteVec longer = tag;
    // The frame takes 16 bytes, so the last size byte goes from 16 to 17.
    longer[9] = uint8_t(longer[9] + 1);  // claims one byte more than there is
    CHECK(!parse_id3v2(longer));
    ByteVec unsafe = tag;
    unsafe[8] = 0x80;  // not syncsafe
    CHECK(!parse_id3v2(unsafe));
    MemorySource truncated(ByteView(tag).first(tag.size() - 1));
    CHECK(!id3v2_size_at(truncated, 0));
    MemorySource whole(tag);
    auto size = id3v2_size_at(whole, 0);
    // The outer result tells an error from success and the inner one whether a tag is present. The
    // size includes the ten header bytes, 26 here.
    CHECK(size && *size && **size == tag.size());
    // Dropping the first byte leaves no "ID3" at the start. That is an ordinary answer of no tag,
    // unlike the truncated tag above, which is an error.
    MemorySource none(ByteView(tag).subspan(1));
    auto absent = id3v2_size_at(none, 0);
    CHECK(absent && !*absent);
    // A frame that claims more than the tag holds ends the list; the frames before it stay.
    ByteVec frames = cat({frame24("TIT2", text0("Kept")), bytes("TPE1"), syncsafe(1000), {0, 0}, text0("x")});
    // TPE1 claims 1000 bytes where two remain.
    const Tag partial = parsed(tag_of(4, 0, frames));
    CHECK(partial.items.size() == 1 && texts(partial, ItemKey::Title) == Texts{"Kept"});
    // Every cut of a valid tag either parses or fails; none reads past its end.
    const ByteVec full = tag_of(3, 0x40, cat({be(6, 4), {0, 0}, be(0, 4), frame23("COMM", {1, 'e', 'n', 'g', 0xFF, 0xFE, 'd', 0, 0, 0}),
                                              frame23("APIC", cat({{0}, bytes("image/png"), {0, 3, 0}}))}));
    for (size_t n = 10; n < full.size(); ++n) {
        ByteVec cut(full.begin(), full.begin() + long(n));
        // The header size is rewritten to match each cut. Otherwise the parser would reject the
        // tag for its size and never reach the shortened extended header or frames.
        const ByteVec size_bytes = syncsafe(uint32_t(n - 10));
        std::copy(size_bytes.begin(), size_bytes.end(), cut.begin() + 6);
        (void)parse_id3v2(cut);
    }
}

TEST_CASE("id3v1 reads its fields, the 1.1 track and the genre") {
    ByteVec block(128, 0);
    // Copies without a terminator; the zeros already in the block end the shorter fields.
    auto put = [&](size_t at, std::string_view s) { std::copy(s.begin(), s.end(), block.begin() + long(at)); };
    put(0, "TAG");
    put(3, "Title   ");
    put(33, "Art\xE9");
    put(93, "1999");
    put(97, "Comment");
    // Byte 125 is still zero, which is what makes byte 126 a track number and not the end of the
    // comment.
    block[126] = 7;
    block[127] = 17;
    const Tag tag = parse_id3v1(block);
    CHECK(tag.type == TagType::Id3v1);
    // The trailing spaces are padding and are trimmed.
    CHECK(texts(tag, ItemKey::Title) == Texts{"Title"});
    CHECK(texts(tag, ItemKey::TrackArtist) == Texts{"Art\xC3\xA9"});
    // The album field holds only zeros, and an empty field gives no item.
    CHECK(texts(tag, ItemKey::AlbumTitle).empty());
    CHECK(texts(tag, ItemKey::Year) == Texts{"1999"});
    CHECK(texts(tag, ItemKey::Comment) == Texts{"Comment"});
    CHECK(texts(tag, ItemKey::TrackNumber) == Texts{"7"});
    CHECK(texts(tag, ItemKey::Genre) == Texts{"Rock"});
    block[125] = 'x';  // version 1.0: the comment runs to byte 126
    // 255 is no genre in the list, so the genre is left out and not reported as a number.
    block[127] = 255;
    const Tag v10 = parse_id3v1(block);
    CHECK(texts(v10, ItemKey::TrackNumber).empty() && texts(v10, ItemKey::Genre).empty());
}

TEST_CASE("id3v2 renders a 2.4 tag as 2.3: UTF-16 text, 2.3 date and people frames, 2.3 flags") {
    const ByteVec zdata = {0x78, 0x9C, 0x01, 0x02};
    const ByteVec people = cat({{3}, bytes(std::string_view("producer\0P", 10))});
    // The frames are chosen for what 2.3 does differently: joined values, one date frame for
    // three, renamed frames, no UTF-8, and other flag bits. RVA2 has no counterpart and is missing
    // from the ids below.
    Tag tag = parsed(tag_of(4, 0, cat({frame24("TCOM", text3(std::string_view("A\0B", 3))),
                                       frame24("TDRC", text3("2001-02-03T04:05")), frame24("TDOR", text3("1990-01-01")),
                                       frame24("TIPL", people), frame24("TMOO", text3("Calm")),
                                       frame24("USLT", cat({{3}, bytes("eng"), {0}, bytes("\xC3\xA9t\xC3\xA9")})),
                                       frame24("RVA2", bytes("x\0\1\0\0\0")),
                                       frame24("TALB", cat({{0x80}, zdata}), 0x1044)})));
    // The tag was read as 2.4; this field alone asks for 2.3 output.
    tag.write_version = 3;
    auto out = render_id3v2(tag, 0);
    CHECK(out && (*out)[3] == 3);
    // 2.3 frame sizes are plain numbers.
    std::vector<RawFrame> frames;
    // Walks the frames as frames_of does, but with plain sizes; a UTF-16 body of 128 bytes or more
    // would throw off a syncsafe reading.
    for (size_t at = 10; out && at + 10 <= out->size() && (*out)[at] != 0;) {
        const uint32_t size = be32(out->data() + at + 4);
        frames.push_back({std::string(out->begin() + long(at), out->begin() + long(at) + 4), be16(out->data() + at + 8),
                          ByteVec(out->begin() + long(at) + 10, out->begin() + long(at + 10 + size))});
        at += 10 + size;
    }
    std::vector<std::string> ids;
    for (const auto& f : frames) ids.push_back(f.id);
    // Frames keep the order of the input, with TDRC expanding in place to year, day and time. TDOR
    // leaves only its year in TORY, and TMOO becomes a TXXX frame.
    CHECK((ids == std::vector<std::string>{"TCOM", "TYER", "TDAT", "TIME", "TORY", "IPLS", "TXXX", "USLT", "TALB"}));
    // Guards the fixed indexes below when the list above did not match.
    if (frames.size() == ids.size() && ids.size() == 9) {
        // The two composers are joined with a slash, not a zero, and written as little-endian
        // UTF-16 behind one byte order mark.
        CHECK(frames[0].body == cat({{1, 0xFF, 0xFE}, bytes(std::string_view("A\0/\0B\0", 6))}));
        // Day 03 and month 02 of the recording date. The literal is in pieces because \0 followed
        // by a digit would be read as one longer octal escape.
        CHECK(frames[2].body == cat({{1, 0xFF, 0xFE}, bytes(std::string_view("0\0" "3\0" "0\0" "2\0", 8))}));
        // The role and the name are separate strings, so each begins with its own byte order mark.
        CHECK(frames[5].body == cat({{1, 0xFF, 0xFE}, bytes(std::string_view("p\0r\0o\0d\0u\0c\0e\0r\0\0\0", 18)),
                                     {0xFF, 0xFE, 'P', 0}}));
        CHECK(frames[7].body[0] == 1);  // the UTF-8 lyrics are re-encoded
        // Grouped and encrypted: status bits one higher; method, then group, in 2.3 order.
        CHECK(frames[8].flags == (0x2000 | 0x0040 | 0x0020));
        // The stored 2.4 body is 80 78 9C 01 02 with the group byte first. Only the first two
        // bytes change places; the encrypted data behind them is untouched.
        CHECK((frames[8].body == ByteVec{0x78, 0x80, 0x9C, 0x01, 0x02}));
    }
    // And it reads back as the same fields.
    const Tag back = parsed(*out);
    CHECK(back.version == 3);
    // TYER, TDAT and TIME are merged again to the minute, so the split into three frames lost
    // nothing.
    CHECK(texts(back, ItemKey::RecordingDate) == Texts{"2001-02-03T04:05"});
}
