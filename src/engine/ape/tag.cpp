// The meaning of APE items: roles, number pairs, several values in one item, pictures;
// and keeping what an old tag marks read-only when the tag is rewritten.
#include "tag.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/core/image_header.h"
#include "engine/core/role_keys.h"
#include "items.h"

namespace melotag::engine {

namespace {

struct KeyRole {
    std::string_view key;
    ItemKey role;
};

// Keys read as a role beside the role table's own; never written.
constexpr KeyRole reading_aliases[] = {{"ALBUMARTIST", ItemKey::AlbumArtist}};

// Picture items by picture type (ID3v2 numbering).
constexpr std::array<std::string_view, 21> cover_art_keys = {
    "Cover Art (Other)",         "Cover Art (Png Icon)",          "Cover Art (Icon)",
    "Cover Art (Front)",         "Cover Art (Back)",              "Cover Art (Leaflet)",
    "Cover Art (Media)",         "Cover Art (Lead Artist)",       "Cover Art (Artist)",
    "Cover Art (Conductor)",     "Cover Art (Band)",              "Cover Art (Composer)",
    "Cover Art (Lyricist)",      "Cover Art (Recording Location)", "Cover Art (During Recording)",
    "Cover Art (During Performance)", "Cover Art (Video Capture)", "Cover Art (Fish)",
    "Cover Art (Illustration)",  "Cover Art (Band Logotype)",     "Cover Art (Publisher Logotype)",
};

// Roles stored together in one item as 'number/total'.
struct Pair {
    ItemKey number, total;
};
constexpr Pair pairs[] = {{ItemKey::TrackNumber, ItemKey::TrackTotal}, {ItemKey::DiscNumber, ItemKey::DiscTotal}};

std::optional<Pair> pair_of(ItemKey role) {
    for (const auto& p : pairs) {
        if (p.number == role || p.total == role) return p;
    }
    return std::nullopt;
}

ItemKey role_for_key(std::string_view key) {
    for (const auto& row : role_keys) {
        if (!row.ape.empty() && ape_keys_equal(row.ape, key)) return row.role;
    }
    for (const auto& alias : reading_aliases) {
        if (ape_keys_equal(alias.key, key)) return alias.role;
    }
    return ItemKey::Other;
}

std::optional<uint8_t> picture_type_for_key(std::string_view key) {
    for (size_t type = 0; type < cover_art_keys.size(); ++type) {
        if (ape_keys_equal(cover_art_keys[type], key)) return uint8_t(type);
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

Item text_item(ItemKey role, const ApeRawItem& raw, std::string text) {
    return make_text_item(role, raw.key, std::move(text), raw.flags);
}

// '3/12' gives a number and a total item, '3' a number only, '/12' a total only.
void add_pair(Tag& tag, Pair pair, const ApeRawItem& raw, std::string_view value) {
    const size_t slash = value.find('/');
    const std::string_view number = trimmed(value.substr(0, slash));
    const std::string_view total = slash == std::string_view::npos ? std::string_view() : trimmed(value.substr(slash + 1));
    if (number.empty() && total.empty()) {
        tag.items.push_back(text_item(ItemKey::Other, raw, std::string(value)));
        return;
    }
    if (!number.empty()) tag.items.push_back(text_item(pair.number, raw, std::string(number)));
    if (!total.empty()) tag.items.push_back(text_item(pair.total, raw, std::string(total)));
}

// A text item may hold several values, separated by NULs.
void add_text_values(Tag& tag, const ApeRawItem& raw) {
    const ItemKey role = role_for_key(raw.key);
    const std::string value = to_string(raw.value);
    size_t start = 0;
    while (true) {
        const size_t end = value.find('\0', start);
        const std::string_view one = std::string_view(value).substr(start, end == std::string::npos ? end : end - start);
        if (auto pair = pair_of(role)) add_pair(tag, *pair, raw, one);
        else tag.items.push_back(text_item(role, raw, std::string(one)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

void add_binary(Tag& tag, const ApeRawItem& raw) {
    const auto type = picture_type_for_key(raw.key);
    const auto nul = std::find(raw.value.begin(), raw.value.end(), uint8_t(0));
    if (type && nul != raw.value.end()) {
        Picture picture;
        picture.type = *type;
        picture.description.assign(raw.value.begin(), nul);
        picture.data.assign(nul + 1, raw.value.end());
        // The format stores no MIME type: name it after the bytes.
        if (const char* mime = sniff_image_mime(picture.data)) picture.mime = mime;
        tag.pictures.push_back(std::move(picture));
        return;
    }
    tag.items.push_back(make_binary_item(raw.key, raw.value, raw.flags));
}

ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

std::string pair_text(const Item* number, const Item* total) {
    if (number && total) return number->text + "/" + total->text;
    if (number) return number->text;
    return "0/" + total->text;
}

// One item for the number and total of a pair: the first of each, wherever they stand.
ApeRawItem pair_item(const Tag& tag, Pair pair, const Item& first, std::string key) {
    const Item* number = nullptr;
    const Item* total = nullptr;
    for (const auto& item : tag.items) {
        if (item.key == pair.number && !number) number = &item;
        if (item.key == pair.total && !total) total = &item;
    }
    return {std::move(key), with_value_type(first.flags, ApeValueType::Text), bytes_of(pair_text(number, total))};
}

std::vector<ApeRawItem> raw_items(const Tag& tag) {
    std::vector<ApeRawItem> out;
    std::vector<ItemKey> pairs_done;
    for (const auto& item : tag.items) {
        std::string key = item.native_key.empty() ? std::string(native_key_for(item.key, TagType::Ape)) : item.native_key;
        if (key.empty()) continue;  // a role with no place in APE
        if (auto pair = pair_of(item.key)) {
            if (std::find(pairs_done.begin(), pairs_done.end(), pair->number) != pairs_done.end()) continue;
            pairs_done.push_back(pair->number);
            out.push_back(pair_item(tag, *pair, item, std::move(key)));
            continue;
        }
        switch (item.kind) {
            case ValueKind::Text: {
                // Values under one key share one item again.
                auto same = std::find_if(out.begin(), out.end(), [&](const ApeRawItem& r) {
                    return ape_keys_equal(r.key, key) && ape_value_type(r.flags) == ApeValueType::Text;
                });
                if (same != out.end()) {
                    same->value.push_back(0);
                    append(same->value, item.text);
                } else {
                    out.push_back({std::move(key), with_value_type(item.flags, ApeValueType::Text), bytes_of(item.text)});
                }
                break;
            }
            case ValueKind::Locator:
                out.push_back({std::move(key), with_value_type(item.flags, ApeValueType::Locator), bytes_of(item.text)});
                break;
            case ValueKind::Binary: {
                // Reserved value types stay as read; anything else is binary.
                const bool reserved = ape_value_type(item.flags) == ApeValueType::Reserved;
                out.push_back({std::move(key), reserved ? item.flags : with_value_type(item.flags, ApeValueType::Binary),
                               item.binary});
                break;
            }
        }
    }
    for (const auto& picture : tag.pictures) {
        const std::string key(cover_art_keys[picture.type < cover_art_keys.size() ? picture.type : 0]);
        // Keys are unique in a tag: the first picture of each type is the one stored.
        const bool taken = std::any_of(out.begin(), out.end(), [&](const ApeRawItem& r) { return ape_keys_equal(r.key, key); });
        if (taken) continue;
        ByteVec value = bytes_of(picture.description);
        value.push_back(0);
        append(value, picture.data);
        out.push_back({key, with_value_type(0, ApeValueType::Binary), std::move(value)});
    }
    return out;
}

// Read-only items of the old tag replace the new items under their key, or come back
// near where they stood when the new tag dropped them.
void restore_read_only(const std::vector<ApeRawItem>& old_items, std::vector<ApeRawItem>& items) {
    for (size_t index = 0; index < old_items.size(); ++index) {
        const ApeRawItem& old = old_items[index];
        if (!(old.flags & ape_read_only)) continue;
        auto same = [&](const ApeRawItem& r) { return ape_keys_equal(r.key, old.key); };
        auto found = std::find_if(items.begin(), items.end(), same);
        if (found != items.end()) {
            *found = old;
            items.erase(std::remove_if(found + 1, items.end(), same), items.end());
        } else {
            items.insert(items.begin() + std::ptrdiff_t(std::min(index, items.size())), old);
        }
    }
}

}  // namespace

Result<Tag> parse_ape_tag(ByteView region) {
    auto raw = read_ape_items(region);
    if (!raw) return raw.error();
    Tag tag(TagType::Ape);
    tag.version = uint8_t(raw->version / 1000);
    for (const auto& item : raw->items) {
        switch (ape_value_type(item.flags)) {
            case ApeValueType::Text: add_text_values(tag, item); break;
            case ApeValueType::Binary:
            case ApeValueType::Reserved: add_binary(tag, item); break;
            case ApeValueType::Locator: {
                Item locator = text_item(ItemKey::Other, item, to_string(item.value));
                locator.kind = ValueKind::Locator;
                tag.items.push_back(std::move(locator));
                break;
            }
        }
    }
    return tag;
}

std::string_view ape_picture_key(uint8_t type) { return cover_art_keys[type < cover_art_keys.size() ? type : 0]; }

Result<ByteVec> render_ape_tag(const Tag& tag) { return write_ape_items(raw_items(tag)); }

Result<ByteVec> render_ape_tag_over(const Tag& tag, ByteView old_region) {
    auto items = raw_items(tag);
    if (!old_region.empty()) {
        // An old tag that cannot be read marks nothing read-only.
        if (auto old = read_ape_items(old_region)) restore_read_only(old->items, items);
    }
    return write_ape_items(items);
}

}  // namespace melotag::engine
