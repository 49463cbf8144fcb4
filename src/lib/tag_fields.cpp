/*
 * Converts between a tag's flat list of items and pictures and the record that callers read and
 * write. Reading goes through build_record, which looks items up by key, splits joined name lists
 * and parses years and positions out of text. Writing goes through apply_tags, which replaces the
 * items of the fields present in the record and leaves the others alone. The two directions have
 * to agree: names are joined with a comma on writing and split at commas on reading. The functions
 * keep no state of their own; they work on the tag they are given.
 */
#include "tag_fields.h"

#include <algorithm>
#include <iterator>

#include "util/field_mapping.h"
#include "util/pictures.h"

namespace melotag {

using engine::Item;
using engine::ItemKey;
using engine::ValueKind;

namespace {

// Decodes the code point at `at` (UTF-8), giving its length; invalid bytes count as one.
char32_t code_point_at(std::string_view s, size_t at, size_t& length) {
    const auto b = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so the loop below never reads
    // past the end and callers never step beyond it.
    if (at + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // Each following byte adds six bits: C2 A0 gives 2, then 2 * 64 + 32 = 160, the no-break
    // space.
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    length = n;
    return c;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a count of bytes, not of characters, so the result can be cut off the front directly; it
// equals the size when the text is all white space.
size_t skip_white_space(std::string_view s) {
    size_t at = 0, length = 0;
    while (at < s.size() && is_white_space(code_point_at(s, at, length))) at += length;
    return at;
}

std::string_view trim(std::string_view s) {
    s.remove_prefix(skip_white_space(s));
    // From the end: find the last code point that is not white space.
    size_t end = 0, at = 0, length = 0;
    // Walks forward because code points vary in length; `end` moves past each one that is not
    // white space. For "a b " it goes 1, then 3, so the inner space stays and the last one goes.
    // Text of white space alone leaves it 0, giving an empty view.
    while (at < s.size()) {
        if (!is_white_space(code_point_at(s, at, length))) end = at + length;
        at += length;
    }
    return s.substr(0, end);
}

const Item* first_item(const engine::Tag& tag, ItemKey key) {
    for (const auto& item : tag.items)
        if (item.key == key) return &item;
    return nullptr;
}

// Only the first item with the key counts: when that one is not text the result is empty, even if
// a later one is text.
std::optional<std::string> first_text(const engine::Tag& tag, ItemKey key) {
    const Item* item = first_item(tag, key);
    if (!item || item->kind != ValueKind::Text) return std::nullopt;
    return item->text;
}

// Descriptions of the comment frames one player writes for its own data (loudness, gapless
// playback, disc lookups): never the user's comment, though every write keeps them.
constexpr std::string_view player_comment_descriptions[] = {
    "iTunNORM", "iTunSMPB", "iTunPGAP", "iTunes_CDDB_1", "iTunes_CDDB_IDs", "iTunes_CDDB_TrackNumber",
};


std::optional<std::string> comment_text(const engine::Tag& tag) {
    // The comment without a description, else the first described one that is no player data.
    const Item* described = nullptr;
    for (const auto& item : tag.items) {
        if (item.key != ItemKey::Comment) continue;
        // An item without a description decides at once, even after a described one was
        // remembered; if it is not text, there is no fallback to the described one.
        if (item.description.empty())
            return item.kind == ValueKind::Text ? std::optional(item.text) : std::nullopt;
        if (!described && !is_player_comment(item)) described = &item;
    }
    if (!described || described->kind != ValueKind::Text) return std::nullopt;
    return described->text;
}

bool has_items(const engine::Tag& tag, ItemKey key) { return first_item(tag, key) != nullptr; }

std::vector<std::string> names_of(const engine::Tag& tag, ItemKey key) {
    std::vector<std::string> names;
    for (const auto& item : tag.items) {
        if (item.key != key) continue;
        // An item that is not text is split as an empty string and so adds one empty name. A tag
        // without the key gives an empty list.
        for (auto& name : split_names(item.kind == ValueKind::Text ? std::string_view(item.text) : std::string_view()))
            names.push_back(std::move(name));
    }
    return names;
}

// Number and total are separate items, and either may be missing or unreadable: a number of "3"
// without a total gives `no` = 3 and `of` unset. Only when both fail is there no position.
std::optional<ApiPosition> position_of(const engine::Tag& tag, ItemKey number, ItemKey total) {
    ApiPosition position;
    if (auto text = first_text(tag, number)) position.no = parse_position_part(*text);
    if (auto text = first_text(tag, total)) position.of = parse_position_part(*text);
    if (!position.no && !position.of) return std::nullopt;
    return position;
}

void remove_items(engine::Tag& tag, ItemKey key) {
    std::erase_if(tag.items, [key](const Item& item) { return item.key == key; });
}

// Adds a text item for the role, where the tag's format has a place for it.
void append_item(engine::Tag& tag, ItemKey key, std::string text) {
    if (key_for_role(key, tag.type).empty()) return;
    Item item;
    item.key = key;
    item.text = std::move(text);
    tag.items.push_back(std::move(item));
}

// Removes every item with the key, so duplicates collapse into one new item at the end of the
// list.
void replace_item(engine::Tag& tag, ItemKey key, std::string text) {
    remove_items(tag, key);
    append_item(tag, key, std::move(text));
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text;
}

// Each half is written on its own: a position with only `no` leaves the tag's total as it was.
void apply_position(engine::Tag& tag, const ApiPosition& position, ItemKey number, ItemKey total) {
    if (position.no) replace_item(tag, number, std::to_string(*position.no));
    if (position.of) replace_item(tag, total, std::to_string(*position.of));
}

}  // namespace

bool is_player_comment(const Item& item) {
    return std::find(std::begin(player_comment_descriptions), std::end(player_comment_descriptions),
                     item.description) != std::end(player_comment_descriptions);
}

// Gives at least one name: "A, B" becomes "A" and "B", "A," becomes "A" and an empty name, and
// empty text one empty name.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    for (;;) {
        const size_t comma = text.find(',');
        names.emplace_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) return names;
        text.remove_prefix(comma + 1);
    }
}

// Reads the four leading digits and ignores what follows, so "2004-05-01" gives 2004, while "99"
// gives nothing.
std::optional<uint32_t> parse_year(std::string_view text) {
    text.remove_prefix(skip_white_space(text));
    if (text.size() < 4) return std::nullopt;
    uint32_t year = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        year = year * 10 + uint32_t(text[i] - '0');
    }
    return year;
}

std::optional<uint32_t> parse_position_part(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        // Checked after each digit, so the 64-bit value can't wrap before the limit is noticed:
        // "4294967295" passes, "4294967296" does not.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

TagRecord build_record(const engine::Tag& tag) {
    engine::Tag copy = tag;
    // The move selects the overload below; passing `copy` plainly would call this function again
    // without end.
    return build_record(std::move(copy));
}

TagRecord build_record(engine::Tag&& tag) {
    TagRecord record;
    // Most files carry only the single-artist item; it stands in when no list item exists.
    record.artists = names_of(tag, has_items(tag, ItemKey::TrackArtists) ? ItemKey::TrackArtists : ItemKey::TrackArtist);
    record.album_artists = names_of(tag, ItemKey::AlbumArtist);
    record.title = first_text(tag, ItemKey::Title);
    record.album = first_text(tag, ItemKey::AlbumTitle);
    auto year_text = first_text(tag, ItemKey::Year);
    // The recording date is used only when there is no year text at all, not when that text fails
    // to parse.
    if (!year_text) year_text = first_text(tag, ItemKey::RecordingDate);
    if (year_text) record.year = parse_year(*year_text);
    record.genre = first_text(tag, ItemKey::Genre);
    record.track = position_of(tag, ItemKey::TrackNumber, ItemKey::TrackTotal);
    record.comment = comment_text(tag);
    record.disc = position_of(tag, ItemKey::DiscNumber, ItemKey::DiscTotal);
    for (auto& picture : tag.pictures) {
        if (picture.type == 3) {
            record.image = image_from_picture(std::move(picture));
            break;
        }
    }
    return record;
}

void apply_tags(const TagRecord& record, engine::Tag& tag) {
    tag.modified = true;
    if (record.title) replace_item(tag, ItemKey::Title, *record.title);
    // build_record gives an empty list for a tag without artists, so an empty list here means no
    // change. For "A" and "B" the single-artist item gets "A" and the list item "A, B", which
    // build_record prefers and splits back into both.
    if (record.artists && !record.artists->empty()) {
        remove_items(tag, ItemKey::TrackArtist);
        remove_items(tag, ItemKey::TrackArtists);
        append_item(tag, ItemKey::TrackArtist, record.artists->front());
        append_item(tag, ItemKey::TrackArtists, joined(*record.artists));
    }
    if (record.album) replace_item(tag, ItemKey::AlbumTitle, *record.album);
    // Both items are replaced because build_record may read either; a full recording date is
    // reduced to the year.
    if (record.year) {
        remove_items(tag, ItemKey::Year);
        remove_items(tag, ItemKey::RecordingDate);
        append_item(tag, ItemKey::Year, std::to_string(*record.year));
        append_item(tag, ItemKey::RecordingDate, std::to_string(*record.year));
    }
    if (record.genre) replace_item(tag, ItemKey::Genre, *record.genre);
    if (record.track) apply_position(tag, *record.track, ItemKey::TrackNumber, ItemKey::TrackTotal);
    if (record.disc) apply_position(tag, *record.disc, ItemKey::DiscNumber, ItemKey::DiscTotal);
    if (record.album_artists && !record.album_artists->empty()) {
        remove_items(tag, ItemKey::AlbumArtist);
        append_item(tag, ItemKey::AlbumArtist, joined(*record.album_artists));
    }
    if (record.comment) {
        // Only the comment itself: described comment frames are other data.
        std::erase_if(tag.items, [](const Item& item) { return item.key == ItemKey::Comment && item.description.empty(); });
        append_item(tag, ItemKey::Comment, *record.comment);
    }
    if (record.image) {
        const auto& image = *record.image;
        // Every front cover goes; the new one leads and every other picture stays.
        std::erase_if(tag.pictures, [](const engine::Picture& p) { return p.type == 3; });
        tag.pictures.insert(tag.pictures.begin(), picture_from_image(image.data, image.mime_type, image.description));
    }
}

}  // namespace melotag
