// Reading ID3v2.2, 2.3 and 2.4 into the generic tag, converting older frames to their
// 2.4 form on the way.
#include <algorithm>
#include <iterator>

#include "engine/core/genres.h"
#include "v2.h"
#include "v2_frames.h"
#include "v2_text.h"

namespace melotag::engine {

namespace {

using namespace id3v2;
namespace text = id3v2_text;

struct Header {
    // read_header accepts other major versions too; the limit to 2, 3 and 4 is set in parse_id3v2.
    uint8_t version = 0;
    uint8_t flags = 0;
    uint32_t size = 0;  // after the header, footer excluded
};

// Keeps three outcomes apart: an empty optional when the bytes do not start a tag, an error when
// they begin with "ID3" but cannot be a header, and the header itself. leading_id3v2_end depends
// on the difference, since "no tag" ends its walk normally while an error is passed on.
Result<std::optional<Header>> read_header(ByteView b) {
    if (b.size() < header_size || !has_at(b, 0, "ID3")) return std::optional<Header>{};
    if (b[3] == 0xFF || b[4] == 0xFF || !is_syncsafe(b.data() + 6)) return parse_error("Id3v2: invalid tag header");
    return std::optional<Header>{Header{b[3], b[5], syncsafe(b.data() + 6)}};
}

// Counts from the "ID3" mark: a 2.4 tag of size 257 with a footer takes 10 + 257 + 10 = 277 bytes.
// The footer bit adds nothing in older versions.
uint64_t whole_size(const Header& h) {
    const bool footer = h.version >= 4 && (h.flags & flag_footer);
    return header_size + uint64_t(h.size) + (footer ? footer_size : 0);
}

// Drops one zero after each 0xFF: FF 00 E0 becomes FF E0, and FF 00 00 becomes FF 00, because the
// second zero follows a dropped byte and not an 0xFF. A final 0xFF is kept.
ByteVec remove_unsync(ByteView in) {
    ByteVec out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == 0xFF && i + 1 < in.size() && in[i + 1] == 0) ++i;
    }
    return out;
}

// One frame in 2.4 terms. `body` is what a 2.4 frame with `flags` would hold; the
// frame's own content starts at `skip` (past a group byte). Compressed or encrypted
// frames are `opaque`: only their bytes are kept.
struct Frame {
    std::string id;
    uint16_t flags = 0;
    ByteVec body;
    size_t skip = 0;
    bool opaque = false;
    ByteView content() const { return ByteView(body).subspan(skip); }
};

// Returns the offset of the first frame within `content`. A size field of 6 gives 4 + 6 = 10 in
// 2.3 but 6 in 2.4. The result is at most content.size(), which read_frames needs for its unsigned
// subtraction.
Result<size_t> skip_extended_header(ByteView content, uint8_t version) {
    if (content.size() < 4) return parse_error("Id3v2: invalid extended header");
    uint64_t length;
    if (version == 3) {
        length = 4 + uint64_t(be32(content.data()));  // the size excludes its own four bytes
    } else {
        if (!is_syncsafe(content.data())) return parse_error("Id3v2: invalid extended header");
        length = syncsafe(content.data());  // the size includes itself
        if (length < 6) return parse_error("Id3v2: invalid extended header");
    }
    if (length > content.size()) return parse_error("Id3v2: invalid extended header");
    return size_t(length);
}

// Whether a frame (or the padding, or the end) can start at `at`.
bool frame_may_start(ByteView c, uint64_t at) {
    // `at` comes from a size not yet checked, so it must be compared with the end before c[at] is
    // read.
    if (at > c.size()) return false;
    if (at == c.size() || c[at] == 0) return true;
    return at + 4 <= c.size() && valid_id(std::string_view(reinterpret_cast<const char*>(c.data() + at), 4));
}

// 2.4 sizes are syncsafe, but some writers store plain numbers: take the plain reading
// when only it lands on a frame boundary.
uint32_t v24_frame_size(ByteView c, size_t at) {
    // The caller has made sure that a whole ten-byte frame header lies at `at`; the size follows
    // the four-letter identifier.
    const uint8_t* p = c.data() + at + 4;
    const uint32_t plain = be32(p);
    if (!is_syncsafe(p)) return plain;
    const uint32_t safe = syncsafe(p);
    const uint64_t next = uint64_t(at) + header_size;
    // Size bytes 00 00 01 00 read as 128 syncsafe and 256 plain. When both readings or neither
    // land on a boundary, the syncsafe one wins; sizes below 128 are the same either way.
    if (safe != plain && !frame_may_start(c, next + safe) && frame_may_start(c, next + plain)) return plain;
    return safe;
}

// 2.3 flags and the bytes they add, put into 2.4 order (group, method, length).
std::optional<Frame> v23_frame(std::string id, uint16_t f, ByteView body) {
    const bool compressed = f & 0x0080, encrypted = f & 0x0040, grouped = f & 0x0020;
    // The status bits sit one place lower in 2.4, so 0x8000 becomes 0x4000. The format bits are
    // set one by one below, as their bytes are written.
    Frame frame{std::move(id), uint16_t((f >> 1) & status_mask), {}, 0, compressed || encrypted};
    const size_t extra = (compressed ? 4 : 0) + (encrypted ? 1 : 0) + (grouped ? 1 : 0);
    if (body.size() < extra) return std::nullopt;
    size_t at = 0;
    uint32_t inflated = 0;
    // These reads must follow 2.3's order of size, method, group. A compressed and grouped body 00
    // 00 01 00 07 plus data is written below as 07 00 00 02 00 plus data: group first, then 256 in
    // syncsafe form.
    if (compressed) { inflated = be32(body.data()); at += 4; }
    const uint8_t method = encrypted ? body[at++] : 0;
    const uint8_t group = grouped ? body[at++] : 0;
    if (grouped) { frame.body.push_back(group); frame.flags |= fmt_grouping; frame.skip = 1; }
    if (encrypted) { frame.body.push_back(method); frame.flags |= fmt_encrypted; }
    if (compressed) {
        // put_syncsafe keeps only 28 bits, so a larger size would be stored wrongly; the frame is
        // left out instead.
        if (inflated > max_syncsafe) return std::nullopt;
        put_syncsafe(frame.body, inflated);
        frame.flags |= fmt_compressed | fmt_length;
    }
    append(frame.body, body.subspan(at));
    return frame;
}

std::optional<Frame> v24_frame(std::string id, uint16_t f, ByteView stored, bool tag_unsync) {
    // Unsynchronisation is undone first, because the group and length bytes below are read from
    // the decoded body. The unsync bit is then left out of the frame's flags, as the body no
    // longer has it.
    ByteVec body = (f & fmt_unsync) || tag_unsync ? remove_unsync(stored) : ByteVec(stored.begin(), stored.end());
    Frame frame{std::move(id), uint16_t(f & (status_mask | fmt_grouping | fmt_compressed | fmt_encrypted | fmt_length)),
                {}, 0, bool(f & (fmt_compressed | fmt_encrypted))};
    // An opaque body keeps its group, method and length bytes in place, with the flags that
    // describe them, so nothing may be stripped from it.
    if (frame.opaque) {
        frame.body = std::move(body);
        return frame;
    }
    const size_t group = (f & fmt_grouping) ? 1 : 0, length = (f & fmt_length) ? 4 : 0;
    if (body.size() < group + length) return std::nullopt;
    // The data length indicator only matters to compressed or encrypted frames.
    frame.flags &= uint16_t(~fmt_length);
    // The group byte stays and the four length bytes go: with both flags, 07 00 00 00 02 and two
    // data bytes become 07 and the two data bytes, with `skip` at 1.
    frame.skip = group;
    frame.body.assign(body.begin(), body.begin() + group);
    frame.body.insert(frame.body.end(), body.begin() + group + length, body.end());
    return frame;
}

// Walks the frame list and returns the frames in stored order, under their 2.4 names. Damage
// inside the list ends it or loses one frame; only a bad extended header is an error. The caller
// must have checked that header_size + h.size fits in `tag_bytes`.
Result<std::vector<Frame>> read_frames(ByteView tag_bytes, const Header& h) {
    std::vector<Frame> frames;
    if (h.version == 2 && (h.flags & flag_v22_compressed)) return frames;  // no defined compression
    ByteView content = tag_bytes.subspan(header_size, h.size);
    ByteVec decoded;
    // Before 2.4 the whole tag is decoded ahead of the walk, so that frame sizes count decoded
    // bytes. In 2.4 they count stored bytes, so v24_frame decodes each body by itself. `content`
    // then points into `decoded`, which has to live until the walk ends.
    if (h.version < 4 && (h.flags & flag_unsync)) {
        decoded = remove_unsync(content);
        content = decoded;
    }
    size_t at = 0;
    if (h.version >= 3 && (h.flags & flag_extended)) {
        auto skipped = skip_extended_header(content, h.version);
        if (!skipped) return skipped.error();
        at = *skipped;
    }
    const size_t id_size = h.version == 2 ? 3 : 4;
    const size_t frame_header = h.version == 2 ? 6 : 10;
    // `at` never passes content.size(), so the subtraction cannot wrap. A zero where an identifier
    // should start is padding.
    while (content.size() - at >= frame_header && content[at] != 0) {
        std::string id(reinterpret_cast<const char*>(content.data() + at), id_size);
        if (!valid_id(id)) break;
        const uint8_t* p = content.data() + at;
        const uint64_t size = h.version == 2 ? be24(p + 3) : h.version == 3 ? be32(p + 4) : v24_frame_size(content, at);
        if (size > content.size() - at - frame_header) break;  // a truncated frame ends the frame list
        const uint16_t f = h.version == 2 ? 0 : be16(p + 8);
        const ByteView body = content.subspan(at + frame_header, size_t(size));
        // Must come before the `continue` below, or a frame without a later equivalent would be
        // met again forever.
        at += frame_header + size_t(size);
        auto new_id = renamed(id, h.version);
        if (!new_id) continue;  // a 2.2 frame without a later equivalent
        std::optional<Frame> frame;
        if (h.version == 2) frame = Frame{std::string(*new_id), 0, ByteVec(body.begin(), body.end()), 0, false};
        else if (h.version == 3) frame = v23_frame(std::string(*new_id), f, body);
        else frame = v24_frame(std::string(*new_id), f, body, h.flags & flag_unsync);
        // A frame too short for the bytes its flags announce is dropped alone, and the walk goes
        // on with the next one.
        if (frame) frames.push_back(std::move(*frame));
    }
    return frames;
}

// A result holds at least one value, possibly empty, so merge_dates can take element 0 without
// checking.
std::optional<std::vector<std::string>> text_values(const Frame& frame) {
    const ByteView c = frame.content();
    if (frame.opaque || c.empty() || !text::known_encoding(c[0])) return std::nullopt;
    auto values = text::decode_values(c[0], c.subspan(1));
    if (values.empty()) values.emplace_back();
    return values;
}

bool all_digits(std::string_view s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// TYER (+ TDAT 'DDMM', + TIME 'HHMM') become one TDRC 'YYYY-MM-DDTHH:MM'.
void merge_dates(std::vector<Frame>& frames) {
    auto find = [&](std::string_view id) {
        return std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.id == id && !f.opaque; });
    };
    auto year = find("TYER");
    if (year == frames.end()) return;
    auto year_text = text_values(*year);
    // A TDRC already present wins, and the older date frames are then left as they are.
    if (!year_text || find("TDRC") != frames.end()) return;
    std::string date = (*year_text)[0];
    std::vector<std::string_view> consumed;
    auto day = find("TDAT");
    auto day_text = day != frames.end() ? text_values(*day) : std::nullopt;
    // The time is used only after a valid day, since a date cannot skip its middle part. Year
    // '2004', TDAT '2503' and TIME '1430' give '2004-03-25T14:30'. Parts that do not qualify stay
    // behind as frames of their own.
    if (all_digits(date, 4) && day_text && all_digits((*day_text)[0], 4)) {
        const std::string& d = (*day_text)[0];
        date += "-" + d.substr(2, 2) + "-" + d.substr(0, 2);
        consumed.push_back("TDAT");
        auto time = find("TIME");
        auto time_text = time != frames.end() ? text_values(*time) : std::nullopt;
        if (time_text && all_digits((*time_text)[0], 4)) {
            const std::string& t = (*time_text)[0];
            date += "T" + t.substr(0, 2) + ":" + t.substr(2, 2);
            consumed.push_back("TIME");
        }
    }
    // The year frame is rewritten before anything is erased, because erasing from the vector can
    // invalidate `year`. For the same reason each consumed frame is looked up again by its
    // identifier.
    year->id = "TDRC";
    year->body.assign(1, text::utf8);
    year->skip = 0;
    append(year->body, date);
    for (auto id : consumed) frames.erase(find(id));
}

// A genre that refers to the numbered list reads as the genre's name: '17', '(17)',
// '(17)(18)'; a refinement after the references ('(4)Eurodisco') is the genre itself.
std::vector<std::string> genre_values(const std::string& v) {
    // The value as a whole is tried as one reference first; a number that has no name is kept as
    // it was written.
    if (auto n = id3_genre_number(v)) {
        if (auto name = id3_genre_name(*n)) return {std::string(*name)};
        return {v};
    }
    std::vector<std::string> names;
    size_t i = 0;
    // A doubled bracket starts plain text, not a reference, so it ends the loop.
    while (i + 1 < v.size() && v[i] == '(' && v[i + 1] != '(') {
        const size_t close = v.find(')', i);
        if (close == std::string::npos) break;
        const std::string ref = v.substr(i + 1, close - i - 1);
        if (auto n = id3_genre_number(ref); n && id3_genre_name(*n)) names.emplace_back(*id3_genre_name(*n));
        else if (ref == "RX") names.emplace_back("Remix");
        else if (ref == "CR") names.emplace_back("Cover");
        else break;
        i = close + 1;
    }
    // Text left after the references replaces the names found: '(17)(18)' leaves nothing and gives
    // two names, while '((Live)' loses one bracket and gives '(Live)'. With an unknown reference
    // or no closing bracket, the text from that point on is kept.
    std::string rest = v.substr(i);
    if (rest.rfind("((", 0) == 0) rest.erase(0, 1);
    if (!rest.empty() || names.empty()) return {rest.empty() ? v : rest};
    return names;
}

std::string trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Stores the whole body, group byte included, along with its flags; id3v2_frame_content uses the
// grouping flag to step over that byte later.
void add_raw(Tag& tag, const Frame& frame) { tag.items.push_back(make_binary_item(frame.id, frame.body, frame.flags)); }

// '3/12' gives the number item and the total item; an empty part gives none.
void add_pair(Tag& tag, const std::string& id, ItemKey number, ItemKey total, const std::string& value) {
    // Both items carry the same identifier, which lets the writer gather them into one pair again:
    // ' 3 / 12' gives '3' and '12'. Without a slash the whole value is the number.
    const size_t slash = value.find('/');
    std::string first = trimmed(std::string_view(value).substr(0, slash));
    std::string second = slash == std::string::npos ? std::string() : trimmed(std::string_view(value).substr(slash + 1));
    if (!first.empty()) tag.items.push_back(make_text_item(number, id, std::move(first)));
    if (!second.empty()) tag.items.push_back(make_text_item(total, id, std::move(second)));
}

// A frame that would split into more values than any real tag holds stays one opaque
// frame: kept byte-exact, but not blown up into thousands of items by a hostile file.
constexpr size_t max_items_from_one_frame = 1024;

bool add_text_frame(Tag& tag, const Frame& frame) {
    const ItemKey role = role_for(frame.id);
    if (role == ItemKey::Other || role == ItemKey::Comment) return false;
    auto values = text_values(frame);
    if (!values || values->size() > max_items_from_one_frame) return false;
    // Items are collected apart, so that giving up halfway leaves `tag` untouched; add_frame then
    // stores the raw frame, and items already added would duplicate it.
    Tag decoded(tag.type);
    for (auto& value : *values) {
        if (role == ItemKey::TrackNumber) add_pair(decoded, frame.id, ItemKey::TrackNumber, ItemKey::TrackTotal, value);
        else if (role == ItemKey::DiscNumber) add_pair(decoded, frame.id, ItemKey::DiscNumber, ItemKey::DiscTotal, value);
        else if (role == ItemKey::Genre) {
            for (auto& name : genre_values(value)) decoded.items.push_back(make_text_item(role, frame.id, std::move(name)));
        } else {
            decoded.items.push_back(make_text_item(role, frame.id, std::move(value)));
        }
        // Checked again here because one value can yield several items, such as a genre with many
        // references.
        if (decoded.items.size() > max_items_from_one_frame) return false;
    }
    std::move(decoded.items.begin(), decoded.items.end(), std::back_inserter(tag.items));
    return true;
}

// Adds one item per value, all sharing the description. Each refusal comes before the first item
// is added, so the raw fallback does not double anything.
bool add_user_text(Tag& tag, const Frame& frame) {
    const ByteView c = frame.content();
    if (c.empty() || !text::known_encoding(c[0])) return false;
    auto description = text::decode_terminated(c[0], c, 1);
    auto values = text::decode_values(c[0], c.subspan(description.next));
    if (values.empty()) values.emplace_back();
    if (values.size() > max_items_from_one_frame) return false;
    // A description with a role ("ARTISTS") is that role's key.
    const ItemKey role = description.text.size() > 4 ? role_for(description.text) : ItemKey::Other;
    for (auto& value : values) {
        Item item = make_text_item(role, role == ItemKey::Other ? "TXXX" : description.text, std::move(value));
        if (role == ItemKey::Other) item.description = description.text;
        tag.items.push_back(std::move(item));
    }
    return true;
}

bool add_comment(Tag& tag, const Frame& frame) {
    const ByteView c = frame.content();
    if (c.size() < 4 || !text::known_encoding(c[0])) return false;
    // Offset 4 is past the encoding byte and the three language letters, whose presence the size
    // check above has confirmed.
    auto description = text::decode_terminated(c[0], c, 4);
    auto values = text::decode_values(c[0], c.subspan(description.next));
    Item item = make_text_item(ItemKey::Comment, frame.id, values.empty() ? std::string() : std::move(values[0]));
    item.language = text::latin1_to_utf8(c.subspan(1, 3));
    item.description = std::move(description.text);
    tag.items.push_back(std::move(item));
    return true;
}

// An unlisted format is lower-cased and used as the subtype, so 'ABC' gives 'image/abc'.
std::string v22_mime(ByteView format) {
    const std::string f = to_string(format);
    for (const auto& known : v22_image_formats) {
        if (known.format == f) return std::string(known.mime);
    }
    std::string lower;
    for (char ch : f) lower += ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
    return "image/" + text::latin1_to_utf8(ByteView(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()));
}

bool add_picture(Tag& tag, const Frame& frame, uint8_t version) {
    const ByteView c = frame.content();
    // In 2.2 the fixed part takes five bytes: encoding, three format letters and picture type.
    // Later versions have a terminated MIME type instead, so its end is only known after decoding
    // and the type byte is checked separately below.
    if (c.size() < (version == 2 ? 5u : 2u) || !text::known_encoding(c[0])) return false;
    Picture picture;
    size_t at;
    if (version == 2) {
        picture.mime = v22_mime(c.subspan(1, 3));
        at = 4;
    } else {
        auto mime = text::decode_terminated(text::latin1, c, 1);
        picture.mime = std::move(mime.text);
        at = mime.next;
    }
    if (at >= c.size()) return false;
    picture.type = c[at];
    // The picture bytes start right after the description's terminator, whose width depends on the
    // encoding; without a terminator no picture data remains.
    auto description = text::decode_terminated(c[0], c, at + 1);
    picture.description = std::move(description.text);
    picture.data.assign(c.begin() + std::min(description.next, c.size()), c.end());
    tag.pictures.push_back(std::move(picture));
    return true;
}

// Each helper returns false only when it has added nothing. That lets an undecoded frame be kept
// raw without appearing twice.
void add_frame(Tag& tag, const Frame& frame, uint8_t version) {
    bool decoded = false;
    if (!frame.opaque) {
        if (frame.id == "TXXX") decoded = add_user_text(tag, frame);
        else if (frame.id == "COMM") decoded = add_comment(tag, frame);
        else if (frame.id == "APIC") decoded = add_picture(tag, frame, version);
        else decoded = add_text_frame(tag, frame);
    }
    if (!decoded) add_raw(tag, frame);
}

}  // namespace

// Reads just the ten header bytes and measures the tag. Too few bytes at `offset` count as no tag,
// while a tag longer than the source is an error.
Result<std::optional<uint64_t>> id3v2_size_at(ByteSource& source, uint64_t offset) {
    if (!source.contains(offset, header_size)) return std::optional<uint64_t>{};
    auto bytes = source.read_vec(offset, header_size);
    if (!bytes) return bytes.error();
    auto header = read_header(*bytes);
    if (!header) return header.error();
    if (!*header) return std::optional<uint64_t>{};
    const uint64_t size = whole_size(**header);
    if (!source.contains(offset, size)) return parse_error("Id3v2: the tag runs past the end of the file");
    return std::optional<uint64_t>{size};
}

// Steps over tags that stand one after another and returns the offset behind the last. Each step
// moves at least the ten header bytes, and after 16 tags the walk stops wherever it is.
Result<uint64_t> leading_id3v2_end(ByteSource& source, uint64_t offset) {
    constexpr size_t max_leading_tags = 16;
    for (size_t n = 0; n < max_leading_tags; ++n) {
        auto size = id3v2_size_at(source, offset);
        if (!size) return size.error();
        if (!*size) break;
        offset += **size;
    }
    return offset;
}

Result<Tag> parse_id3v2(ByteView tag_bytes) {
    auto header = read_header(tag_bytes);
    if (!header) return header.error();
    if (!*header) return parse_error("Reading: Expected a tag, found invalid data");
    const Header h = **header;
    if (h.version < 2 || h.version > 4) return parse_error("Id3v2: unsupported version");
    // read_frames takes h.size bytes after the header without checking, so this has to come first.
    // A missing footer does not matter here.
    if (header_size + uint64_t(h.size) > tag_bytes.size()) return parse_error("Id3v2: the tag runs past its data");
    auto frames = read_frames(tag_bytes, h);
    if (!frames) return frames.error();
    // Dates are merged while the frames are still together; add_frame handles one frame at a time
    // and could not join them.
    merge_dates(*frames);
    Tag tag(TagType::Id3v2);
    // The version read is kept because the writer compares it with the one it writes, to decide
    // whether chapter frames need recoding.
    tag.version = h.version;
    for (const auto& frame : *frames) add_frame(tag, frame, h.version);
    return tag;
}

// Reads what is left of a tag whose end is missing. parse_id3v2 alone would refuse it; with the
// size lowered, the frames before the cut are read, and the one cut through ends the list.
Result<Tag> parse_id3v2_cut(ByteView bytes) {
    auto header = read_header(bytes);
    if (!header) return header.error();
    if (!*header || header_size + uint64_t((*header)->size) <= bytes.size()) return parse_id3v2(bytes);
    // The header is made to declare what is there, without a footer (which stood after the cut).
    ByteVec copy(bytes.begin(), bytes.end());
    copy[5] = uint8_t(copy[5] & ~flag_footer);
    ByteVec size;
    // The new size fits in 28 bits, since it is smaller than the declared one, which was itself
    // syncsafe.
    put_syncsafe(size, uint32_t(copy.size() - header_size));
    std::copy(size.begin(), size.end(), copy.begin() + 6);
    return parse_id3v2(copy);
}

}  // namespace melotag::engine
