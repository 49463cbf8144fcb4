// Rendering the generic tag as ID3v2.4: text in UTF-8, the items of one text frame
// joined with NUL separators, number pairs in one frame, no unsynchronisation.
#include <optional>

#include "id3v2.h"
#include "id3v2_frames.h"
#include "id3v2_text.h"

namespace melotag::engine {

namespace {

using namespace id3v2;

constexpr uint16_t kept_flags = status_mask | fmt_grouping | fmt_compressed | fmt_encrypted | fmt_length;

// One frame to be written, gathered from the items in the order they first appear.
struct Slot {
    enum class Kind { Text, UserText, Pair, Comment, Url, Raw } kind;
    std::string id;
    std::string description;          // UserText
    std::vector<std::string> values;  // Text, UserText
    std::optional<std::string> number, total;  // Pair
    const Item* item = nullptr;       // Comment, Url, Raw
};

bool is_total(ItemKey key) { return key == ItemKey::TrackTotal || key == ItemKey::DiscTotal; }

Slot& slot_for(std::vector<Slot>& slots, Slot::Kind kind, const std::string& id, const std::string& description = {}) {
    for (auto& s : slots) {
        if (s.kind == kind && s.id == id && s.description == description) return s;
    }
    slots.push_back(Slot{kind, id, description, {}, {}, {}, nullptr});
    return slots.back();
}

std::vector<Slot> gather(const Tag& tag) {
    std::vector<Slot> slots;
    for (const auto& item : tag.items) {
        const std::string key = item.native_key.empty() ? std::string(native_key_for(item.key, TagType::Id3v2)) : item.native_key;
        if (key.empty()) continue;
        const bool frame_id = key.size() == 4 && valid_id(key);
        if (item.kind == ValueKind::Binary) {
            if (frame_id) slots.push_back(Slot{Slot::Kind::Raw, key, {}, {}, {}, {}, &item});
        } else if (key == "COMM") {
            slots.push_back(Slot{Slot::Kind::Comment, key, {}, {}, {}, {}, &item});
        } else if (key == "TRCK" || key == "TPOS") {
            Slot& pair = slot_for(slots, Slot::Kind::Pair, key);
            auto& part = is_total(item.key) ? pair.total : pair.number;
            if (!part) part = item.text;
        } else if (key == "TXXX") {
            slot_for(slots, Slot::Kind::UserText, key, item.description).values.push_back(item.text);
        } else if (!frame_id) {
            // A key that is no frame identifier ("ARTISTS") names a user-defined text frame.
            slot_for(slots, Slot::Kind::UserText, "TXXX", key).values.push_back(item.text);
        } else if (key[0] == 'T') {
            slot_for(slots, Slot::Kind::Text, key).values.push_back(item.text);
        } else if (key[0] == 'W') {
            slots.push_back(Slot{Slot::Kind::Url, key, {}, {}, {}, {}, &item});
        }
    }
    return slots;
}

void put_text(ByteVec& body, const std::string& text, bool terminate) {
    append(body, text);
    if (terminate) body.push_back(0);
}

void put_values(ByteVec& body, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) put_text(body, values[i], i + 1 < values.size());
}

// The pair's text: '3/12', '3', or '0/12' when only the total is known.
std::optional<std::string> pair_text(const Slot& s) {
    const bool number = s.number && !s.number->empty(), total = s.total && !s.total->empty();
    if (!number && !total) return std::nullopt;
    std::string text = number ? *s.number : "0";
    if (total) text += "/" + *s.total;
    return text;
}

std::optional<ByteVec> body_of(const Slot& s, uint16_t& flags) {
    ByteVec body;
    flags = 0;
    switch (s.kind) {
        case Slot::Kind::Raw:
            flags = uint16_t(s.item->flags & kept_flags);
            return s.item->binary;
        case Slot::Kind::Url:
            append(body, s.item->text);
            return body;
        case Slot::Kind::Comment: {
            body.push_back(id3v2_text::utf8);
            append(body, s.item->language.size() == 3 ? std::string_view(s.item->language) : std::string_view("XXX"));
            put_text(body, s.item->description, true);
            put_text(body, s.item->text, false);
            return body;
        }
        case Slot::Kind::Pair: {
            auto text = pair_text(s);
            if (!text) return std::nullopt;
            body.push_back(id3v2_text::utf8);
            put_text(body, *text, false);
            return body;
        }
        case Slot::Kind::UserText:
            body.push_back(id3v2_text::utf8);
            put_text(body, s.description, true);
            put_values(body, s.values);
            return body;
        case Slot::Kind::Text:
            body.push_back(id3v2_text::utf8);
            put_values(body, s.values);
            return body;
    }
    return std::nullopt;
}

ByteVec picture_body(const Picture& p) {
    ByteVec body;
    body.push_back(id3v2_text::utf8);
    put_text(body, p.mime, true);
    body.push_back(p.type);
    put_text(body, p.description, true);
    append(body, p.data);
    return body;
}

Error too_large() { return write_error("Attempted to read/write an abnormally large amount of data"); }

Status put_frame(ByteVec& out, std::string_view id, uint16_t flags, const ByteVec& body) {
    if (body.size() > max_syncsafe) return too_large();
    append(out, id);
    put_syncsafe(out, uint32_t(body.size()));
    put_be16(out, flags);
    append(out, body);
    return ok();
}

}  // namespace

Result<ByteVec> render_id3v2(const Tag& tag, size_t padding) {
    ByteVec frames;
    for (const auto& slot : gather(tag)) {
        uint16_t flags = 0;
        auto body = body_of(slot, flags);
        if (!body) continue;
        if (auto status = put_frame(frames, slot.id, flags, *body); !status) return status.error();
    }
    for (const auto& picture : tag.pictures) {
        if (auto status = put_frame(frames, "APIC", 0, picture_body(picture)); !status) return status.error();
    }
    if (frames.empty()) return ByteVec{};
    if (padding > max_syncsafe || frames.size() > max_syncsafe - padding) return too_large();
    ByteVec out;
    out.reserve(header_size + frames.size() + padding);
    append(out, std::string_view("ID3\x04\x00\x00", 6));
    put_syncsafe(out, uint32_t(frames.size() + padding));
    append(out, frames);
    out.resize(out.size() + padding, 0);
    return out;
}

}  // namespace melotag::engine
