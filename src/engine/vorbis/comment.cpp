// Vorbis Comment bodies: "NAME=value" fields after a vendor string, all lengths 32-bit
// little-endian. Names are matched without regard to case; the name as read is kept.
#include "comment.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "engine/core/base64.h"
#include "engine/core/role_keys.h"

namespace melotag::engine {

namespace {

// Matched in any case on reading, written in this form.
constexpr std::string_view picture_field = "METADATA_BLOCK_PICTURE";

struct ExtraKey {
    std::string_view name;
    ItemKey role;
};

// Names other taggers use for a role; read, never written.
constexpr std::array<ExtraKey, 2> read_only_keys = {{
    {"TOTALTRACKS", ItemKey::TrackTotal},
    {"TOTALDISCS", ItemKey::DiscTotal},
}};

struct NumberPair {
    ItemKey number, total;
};

// Numbers that other taggers store as "n/m" in one field.
constexpr std::array<NumberPair, 2> number_pairs = {{
    {ItemKey::TrackNumber, ItemKey::TrackTotal},
    {ItemKey::DiscNumber, ItemKey::DiscTotal},
}};

// Folds ASCII letters only, independent of the locale; other bytes must be identical.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
               return upper(x) == upper(y);
           });
}

// The shared table is asked before the extra names, and its first match decides. A name in neither
// is Other, and the item keeps its name through the native key.
ItemKey role_for(std::string_view name) {
    for (const auto& row : role_keys) {
        // Rows without a Vorbis name must be skipped, or the empty name of a field such as
        // "=value" would match them.
        if (!row.vorbis.empty() && same_name(row.vorbis, name)) return row.role;
    }
    for (const auto& extra : read_only_keys) {
        if (same_name(extra.name, name)) return extra.role;
    }
    return ItemKey::Other;
}

// Text of nothing but spaces gives an empty view, which the number splitting below treats as
// absent.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Reads front to back and never moves `at_` past the end, so the subtraction `bytes_.size() - at_`
// cannot wrap around. The views it returns borrow from the input.
class CommentReader {
public:
    explicit CommentReader(ByteView bytes) : bytes_(bytes) {}
    std::optional<uint32_t> u32() {
        if (bytes_.size() - at_ < 4) return std::nullopt;
        const uint32_t value = le32(bytes_.data() + at_);
        at_ += 4;
        return value;
    }
    std::optional<std::string_view> counted() {
        const auto length = u32();
        // Compared with what is left rather than added to `at_`, so a huge length cannot overflow
        // the check. By now the length itself is consumed, so a failed read is not to be retried.
        if (!length || *length > bytes_.size() - at_) return std::nullopt;
        std::string_view part(reinterpret_cast<const char*>(bytes_.data()) + at_, *length);
        at_ += *length;
        return part;
    }
    size_t position() const { return at_; }

private:
    ByteView bytes_;
    size_t at_ = 0;
};

// Views into the parsed bytes, valid only as long as that buffer; parse_vorbis_comment copies what
// it keeps.
struct RawComment {
    std::string_view vendor;
    std::vector<std::string_view> fields;
    // The bytes used up to the end of the last field, which may be fewer than were given.
    size_t length = 0;
};

// Bytes after the last field are no error, as a packet may carry codec framing there. A length or
// count that runs past the end fails the whole body; no partial result comes back.
Result<RawComment> split_comment(ByteView bytes) {
    const Error malformed = parse_error("Encountered an invalid item size, either too big or too small to be valid");
    CommentReader reader(bytes);
    RawComment raw;
    const auto vendor = reader.counted();
    if (!vendor) return malformed;
    raw.vendor = *vendor;
    const auto count = reader.u32();
    if (!count) return malformed;
    // Each field consumes at least its 4-byte length, so the body bounds the loop.
    for (uint32_t i = 0; i < *count; ++i) {
        const auto field = reader.counted();
        if (!field) return malformed;
        raw.fields.push_back(*field);
    }
    raw.length = reader.position();
    return raw;
}

Item text_item(ItemKey role, std::string_view native_key, std::string_view value) {
    return make_text_item(role, std::string(native_key), std::string(value));
}

// Nullopt for bad base64 as well as for a bad picture block. The caller then keeps the field as an
// ordinary text item, so its content survives a rewrite.
std::optional<Picture> picture_from_field(std::string_view value) {
    const auto block = base64_decode(value);
    if (!block) return std::nullopt;
    auto picture = parse_picture_block(*block);
    if (!picture) return std::nullopt;
    return std::move(picture.value());
}

}  // namespace

// Walks all fields to find the end. An empty vendor and no fields give 8: the vendor length and
// the count.
Result<size_t> vorbis_comment_length(ByteView packet) {
    auto raw = split_comment(packet);
    if (!raw) return raw.error();
    return raw->length;
}

Result<Tag> parse_vorbis_comment(ByteView body, bool pictures_from_fields) {
    auto raw = split_comment(body);
    if (!raw) return raw.error();

    Tag tag(TagType::VorbisComment);
    tag.vendor = std::string(raw->vendor);
    // One role for each field, at the same index. They are worked out ahead of the main loop
    // because a "3/12" must know whether a total field comes anywhere, even later.
    std::vector<ItemKey> roles;
    for (std::string_view field : raw->fields) roles.push_back(role_for(field.substr(0, field.find('='))));
    auto has_role = [&](ItemKey role) { return std::find(roles.begin(), roles.end(), role) != roles.end(); };

    for (size_t i = 0; i < raw->fields.size(); ++i) {
        const std::string_view field = raw->fields[i];
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            // Not a field by the format's rules: kept as it stands.
            Item item;
            // Binary with an empty native key is the mark by which render_vorbis_comment writes
            // the bytes back without a name or "=".
            item.kind = ValueKind::Binary;
            item.binary.assign(field.begin(), field.end());
            tag.items.push_back(std::move(item));
            continue;
        }
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        if (pictures_from_fields && same_name(name, picture_field)) {
            if (auto picture = picture_from_field(value)) {
                tag.pictures.push_back(std::move(*picture));
                continue;
            }
        }
        const ItemKey role = roles[i];
        const auto pair = std::find_if(number_pairs.begin(), number_pairs.end(),
                                       [&](const NumberPair& p) { return p.number == role; });
        const size_t slash = value.find('/');
        // "3/12" in a track number field becomes the number "3" under the field's own name and the
        // total "12". "/12" gives only the total, "3/" only the number. The split is at the first
        // slash.
        if (pair != number_pairs.end() && slash != std::string_view::npos) {
            const std::string_view number = trimmed(value.substr(0, slash));
            const std::string_view total = trimmed(value.substr(slash + 1));
            if (!number.empty()) tag.items.push_back(text_item(role, name, number));
            // A total field of its own wins over the one folded into the number.
            if (!total.empty() && !has_role(pair->total)) tag.items.push_back(text_item(pair->total, "", total));
            continue;
        }
        tag.items.push_back(text_item(role, name, value));
    }
    return tag;
}

ByteVec render_vorbis_comment(const Tag& tag, bool pictures_as_fields) {
    // Gathered first because the field count is written ahead of the fields, and some items yield
    // no field.
    std::vector<std::string> fields;
    for (const Item& item : tag.items) {
        if (item.kind == ValueKind::Binary && item.native_key.empty()) {
            fields.push_back(to_string(item.binary));
            continue;
        }
        // The name as read is preferred, so its spelling survives. Items without one, such as a
        // total split from "3/12", take the name of their role.
        const std::string_view name = item.native_key.empty() ? native_key_for(item.key, TagType::VorbisComment)
                                                               : std::string_view(item.native_key);
        // A role with no Vorbis name cannot be expressed here, so the item is left out.
        if (name.empty()) continue;
        std::string field(name);
        field += '=';
        field += item.kind == ValueKind::Binary ? to_string(item.binary) : item.text;
        fields.push_back(std::move(field));
    }
    if (pictures_as_fields) {
        // Pictures come after all other fields, wherever they stood when read.
        for (const Picture& picture : tag.pictures) {
            fields.push_back(std::string(picture_field) + "=" + base64_encode(render_picture_block(picture)));
        }
    }

    ByteVec out;
    put_le32(out, uint32_t(tag.vendor.size()));
    append(out, tag.vendor);
    put_le32(out, uint32_t(fields.size()));
    for (const std::string& field : fields) {
        put_le32(out, uint32_t(field.size()));
        append(out, field);
    }
    return out;
}

}  // namespace melotag::engine
