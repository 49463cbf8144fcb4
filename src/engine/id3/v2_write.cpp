// Rendering the generic tag as ID3v2.4 (text in UTF-8, the values of one text frame
// NUL-separated) or, when asked for, as ID3v2.3 (text in UTF-16 with a byte order mark,
// values joined with '/', the 2.3 date and people frames). Number pairs share one frame;
// no unsynchronisation.
#include <algorithm>
#include <deque>
#include <optional>

#include "chapters.h"
#include "v2.h"
#include "v2_frames.h"
#include "v2_text.h"

namespace melotag::engine {

namespace {

using namespace id3v2;

constexpr uint16_t kept_flags = status_mask | fmt_grouping | fmt_compressed | fmt_encrypted | fmt_length;

// One frame to be written, gathered from the items in the order they first appear.
struct Slot {
    enum class Kind { Text, UserText, Pair, Comment, Lyrics, Url, UserUrl, Raw } kind;
    std::string id;
    std::string description;          // UserText
    std::vector<std::string> values;  // Text, UserText
    std::optional<std::string> number, total;  // Pair
    const Item* item = nullptr;       // Comment, Lyrics, Url, UserUrl, Raw
};

// Frames 2.4 added that 2.3 has no place for, and that carry nothing a 2.3 frame could.
constexpr std::string_view v24_only[] = {"ASPI", "EQU2", "RVA2", "SEEK", "SIGN", "TDEN", "TDRL", "TDTG"};

bool is_total(ItemKey key) { return key == ItemKey::TrackTotal || key == ItemKey::DiscTotal; }

Slot& slot_for(std::vector<Slot>& slots, Slot::Kind kind, const std::string& id, const std::string& description = {}) {
    for (auto& s : slots) {
        if (s.kind == kind && s.id == id && s.description == description) return s;
    }
    slots.push_back(Slot{kind, id, description, {}, {}, {}, nullptr});
    return slots.back();
}

// In 2.3 a kept frame whose text the writer can re-encode is rendered anew, since a
// 2.4 frame may hold UTF-8, which 2.3 has no code for. Lyrics and user URLs are decoded
// into `decoded`, which outlives the slots that point into it.
bool regather_for_v23(std::vector<Slot>& slots, const Item& item, std::deque<Item>& decoded) {
    auto content = id3v2_frame_content(item);
    if (!content) return false;
    const std::string& id = item.native_key;
    if (is_text_frame(id)) {
        auto& values = slot_for(slots, Slot::Kind::Text, id).values;
        values.insert(values.end(), content->values.begin(), content->values.end());
        return true;
    }
    if (id == "USLT" || id == "WXXX") {
        Item& text = decoded.emplace_back(make_text_item(ItemKey::Other, id, content->values.empty() ? "" : content->values[0]));
        text.description = std::move(content->description);
        if (id == "USLT") text.language = std::move(content->language);
        slots.push_back(Slot{id == "USLT" ? Slot::Kind::Lyrics : Slot::Kind::UserUrl, id, {}, {}, {}, {}, &text});
        return true;
    }
    return false;
}

// Frames embedded in a CHAP or CTOC frame carry headers of the tag's version (sizes are
// syncsafe in 2.4 only): a tag read as one version and written as the other recodes them.
const Item* recoded_chapter(const Tag& tag, const Item& item, std::deque<Item>& decoded) {
    const uint8_t to = tag.write_version == 3 ? 3 : 4;
    if ((tag.version != 3 && tag.version != 4) || tag.version == to) return &item;
    if (item.flags & (fmt_grouping | fmt_compressed | fmt_encrypted)) return &item;
    auto body = id3v2_recode_chapter_frame(item.native_key, item.binary, tag.version, to);
    if (!body) return &item;
    Item& recoded = decoded.emplace_back(item);
    recoded.binary = std::move(*body);
    return &recoded;
}

std::vector<Slot> gather(const Tag& tag, bool v23, std::deque<Item>& decoded) {
    std::vector<Slot> slots;
    for (const auto& item : tag.items) {
        const std::string key = item.native_key.empty() ? std::string(native_key_for(item.key, TagType::Id3v2)) : item.native_key;
        if (key.empty()) continue;
        const bool frame_id = key.size() == 4 && valid_id(key);
        if (item.kind == ValueKind::Binary) {
            if (!frame_id) continue;
            if (v23 && regather_for_v23(slots, item, decoded)) continue;
            slots.push_back(Slot{Slot::Kind::Raw, key, {}, {}, {}, {}, recoded_chapter(tag, item, decoded)});
        } else if (key == "COMM") {
            slots.push_back(Slot{Slot::Kind::Comment, key, {}, {}, {}, {}, &item});
        } else if (key == "USLT") {
            slots.push_back(Slot{Slot::Kind::Lyrics, key, {}, {}, {}, {}, &item});
        } else if (key == "WXXX") {
            slots.push_back(Slot{Slot::Kind::UserUrl, key, {}, {}, {}, {}, &item});
        } else if (key == "TRCK" || key == "TPOS") {
            Slot& pair = slot_for(slots, Slot::Kind::Pair, key);
            auto& part = is_total(item.key) ? pair.total : pair.number;
            if (!part) part = item.text;
        } else if (key == "TXXX") {
            slot_for(slots, Slot::Kind::UserText, key, item.description).values.push_back(item.text);
        } else if (!frame_id) {
            // A key that is no frame identifier ("ARTISTS") names a user-defined text frame.
            slot_for(slots, Slot::Kind::UserText, "TXXX", key).values.push_back(item.text);
        } else if (is_text_frame(key)) {
            slot_for(slots, Slot::Kind::Text, key).values.push_back(item.text);
        } else if (key[0] == 'W') {
            slots.push_back(Slot{Slot::Kind::Url, key, {}, {}, {}, {}, &item});
        }
    }
    return slots;
}

// How texts are put into frame bodies: UTF-8 and NUL-separated values in 2.4; UTF-16
// with a byte order mark and '/'-joined values in 2.3.
struct TextStyle {
    bool v23 = false;

    uint8_t encoding() const { return v23 ? id3v2_text::utf16 : id3v2_text::utf8; }

    void put(ByteVec& body, std::string_view text, bool terminate) const {
        if (v23) id3v2_text::put_utf16(body, text);
        else append(body, text);
        if (terminate) body.insert(body.end(), v23 ? 2 : 1, 0);
    }

    // People lists keep their NUL-separated pairs in 2.3 too.
    void put_values(ByteVec& body, const std::vector<std::string>& values, bool separated) const {
        if (v23 && !separated) {
            std::string joined;
            for (size_t i = 0; i < values.size(); ++i) joined += (i ? "/" : "") + values[i];
            put(body, joined, false);
            return;
        }
        for (size_t i = 0; i < values.size(); ++i) put(body, values[i], i + 1 < values.size());
    }
};

// The pair's text: '3/12', '3', or '0/12' when only the total is known.
std::optional<std::string> pair_text(const Slot& s) {
    const bool number = s.number && !s.number->empty(), total = s.total && !s.total->empty();
    if (!number && !total) return std::nullopt;
    std::string text = number ? *s.number : "0";
    if (total) text += "/" + *s.total;
    return text;
}

ByteVec text_body(const TextStyle& style, const std::vector<std::string>& values, bool separated = false) {
    ByteVec body;
    body.push_back(style.encoding());
    style.put_values(body, values, separated);
    return body;
}

std::optional<ByteVec> body_of(const Slot& s, uint16_t& flags, const TextStyle& style) {
    ByteVec body;
    flags = 0;
    switch (s.kind) {
        case Slot::Kind::Raw:
            flags = uint16_t(s.item->flags & kept_flags);
            return s.item->binary;
        case Slot::Kind::Url:
            append(body, id3v2_text::utf8_to_latin1(s.item->text));
            return body;
        case Slot::Kind::UserUrl:
            body.push_back(style.encoding());
            style.put(body, s.item->description, true);
            append(body, id3v2_text::utf8_to_latin1(s.item->text));
            return body;
        case Slot::Kind::Comment:
        case Slot::Kind::Lyrics: {
            body.push_back(style.encoding());
            append(body, s.item->language.size() == 3 ? std::string_view(s.item->language) : std::string_view("XXX"));
            style.put(body, s.item->description, true);
            style.put(body, s.item->text, false);
            return body;
        }
        case Slot::Kind::Pair: {
            auto text = pair_text(s);
            if (!text) return std::nullopt;
            return text_body(style, {*text});
        }
        case Slot::Kind::UserText:
            body.push_back(style.encoding());
            style.put(body, s.description, true);
            style.put_values(body, s.values, false);
            return body;
        case Slot::Kind::Text:
            return text_body(style, s.values, s.id == "TIPL" || s.id == "TMCL");
    }
    return std::nullopt;
}

ByteVec picture_body(const Picture& p, const TextStyle& style) {
    ByteVec body;
    body.push_back(style.encoding());
    append(body, p.mime);
    body.push_back(0);
    body.push_back(p.type);
    style.put(body, p.description, true);
    append(body, p.data);
    return body;
}

Error too_large() { return write_error("Attempted to read/write an abnormally large amount of data"); }

struct Rendered {
    std::string id;
    uint16_t flags;
    ByteVec body;
};

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// A 2.4 timestamp 'YYYY-MM-DDTHH:MM:SS' as the 2.3 frames TYER 'YYYY', TDAT 'DDMM' and
// TIME 'HHMM', as far as it goes.
void put_v23_date(std::vector<Rendered>& out, const std::string& date, const TextStyle& style) {
    const std::string year = date.substr(0, 4);
    out.push_back({"TYER", 0, text_body(style, {year.size() == 4 && all_digits(year) ? year : date})});
    if (date.size() >= 10 && date[4] == '-' && date[7] == '-' && all_digits(date.substr(5, 2)) && all_digits(date.substr(8, 2))) {
        out.push_back({"TDAT", 0, text_body(style, {date.substr(8, 2) + date.substr(5, 2)})});
        if (date.size() >= 16 && date[10] == 'T' && date[13] == ':' && all_digits(date.substr(11, 2)) &&
            all_digits(date.substr(14, 2)))
            out.push_back({"TIME", 0, text_body(style, {date.substr(11, 2) + date.substr(14, 2)})});
    }
}

// A kept frame's flags and leading bytes in 2.3's layout (status bits one higher; the
// decompressed size, encryption method and group byte in that order); nullopt when the
// frame cannot be said in 2.3.
std::optional<Rendered> v23_raw(const Rendered& frame) {
    const uint16_t f = frame.flags;
    const bool grouped = f & fmt_grouping, encrypted = f & fmt_encrypted, compressed = f & fmt_compressed,
               length = f & fmt_length;
    const ByteView b(frame.body);
    const size_t head = (grouped ? 1 : 0) + (encrypted ? 1 : 0) + (length ? 4 : 0);
    if (b.size() < head || (compressed && !length)) return std::nullopt;
    size_t at = 0;
    const uint8_t group = grouped ? b[at++] : 0;
    const uint8_t method = encrypted ? b[at++] : 0;
    const uint32_t inflated = length ? syncsafe(b.data() + at) : 0;
    if (length) at += 4;
    Rendered out{frame.id, uint16_t((f & status_mask) << 1), {}};
    if (compressed) { out.flags |= 0x0080; put_be32(out.body, inflated); }
    if (encrypted) { out.flags |= 0x0040; out.body.push_back(method); }
    if (grouped) { out.flags |= 0x0020; out.body.push_back(group); }
    append(out.body, b.subspan(at));
    return out;
}

// The 2.4 frames as 2.3 has them: dates split, people lists renamed, mood as a
// user-defined text, frames without a 2.3 form left out.
std::vector<Rendered> as_v23(std::vector<Rendered> frames, const std::vector<Slot>& slots, const TextStyle& style) {
    std::vector<Rendered> out;
    std::vector<std::string> people;
    size_t people_at = SIZE_MAX;
    for (size_t i = 0; i < frames.size(); ++i) {
        Rendered& frame = frames[i];
        const Slot* slot = i < slots.size() ? &slots[i] : nullptr;
        const bool text_slot = slot && slot->kind == Slot::Kind::Text;
        if (text_slot && (frame.id == "TDRC" || frame.id == "TDOR")) {
            const std::string first = slot->values.empty() ? std::string() : slot->values[0];
            if (frame.id == "TDRC") put_v23_date(out, first, style);
            else out.push_back({"TORY", 0, text_body(style, {first.substr(0, 4)})});
        } else if (text_slot && (frame.id == "TIPL" || frame.id == "TMCL")) {
            if (people_at == SIZE_MAX) {
                people_at = out.size();
                out.push_back({"IPLS", 0, {}});
            }
            people.insert(people.end(), slot->values.begin(), slot->values.end());
        } else if (text_slot && frame.id == "TMOO") {
            ByteVec body;
            body.push_back(style.encoding());
            style.put(body, "MOOD", true);
            style.put_values(body, slot->values, false);
            out.push_back({"TXXX", 0, std::move(body)});
        } else if (std::find(std::begin(v24_only), std::end(v24_only), frame.id) != std::end(v24_only)) {
            continue;
        } else if (slot && slot->kind == Slot::Kind::Raw) {
            if (auto converted = v23_raw(frame)) out.push_back(std::move(*converted));
        } else {
            out.push_back(std::move(frame));
        }
    }
    if (people_at != SIZE_MAX) out[people_at].body = text_body(style, people, true);
    return out;
}

Status put_frame(ByteVec& out, const Rendered& frame, bool v23) {
    if (frame.body.size() > (v23 ? UINT32_MAX : max_syncsafe)) return too_large();
    append(out, frame.id);
    if (v23) put_be32(out, uint32_t(frame.body.size()));
    else put_syncsafe(out, uint32_t(frame.body.size()));
    put_be16(out, frame.flags);
    append(out, frame.body);
    return ok();
}

}  // namespace

Result<ByteVec> render_id3v2(const Tag& tag, size_t padding) {
    const bool v23 = tag.write_version == 3;
    const TextStyle style{v23};
    std::deque<Item> decoded;
    const auto slots = gather(tag, v23, decoded);
    // One rendered frame per slot, in slot order; a slot with nothing to say renders an
    // empty placeholder that is skipped below.
    std::vector<Rendered> frames;
    std::vector<Slot> kept_slots;
    for (const auto& slot : slots) {
        uint16_t flags = 0;
        auto body = body_of(slot, flags, style);
        if (!body) continue;
        frames.push_back({slot.id, flags, std::move(*body)});
        kept_slots.push_back(slot);
    }
    if (v23) frames = as_v23(std::move(frames), kept_slots, style);
    for (const auto& picture : tag.pictures) frames.push_back({"APIC", 0, picture_body(picture, style)});

    ByteVec body;
    for (const auto& frame : frames)
        if (auto status = put_frame(body, frame, v23); !status) return status.error();
    if (body.empty()) return ByteVec{};
    if (padding > max_syncsafe || body.size() > max_syncsafe - padding) return too_large();
    ByteVec out;
    out.reserve(header_size + body.size() + padding);
    append(out, std::string_view(v23 ? "ID3\x03\x00\x00" : "ID3\x04\x00\x00", 6));
    put_syncsafe(out, uint32_t(body.size() + padding));
    append(out, body);
    out.resize(out.size() + padding, 0);
    return out;
}

}  // namespace melotag::engine
