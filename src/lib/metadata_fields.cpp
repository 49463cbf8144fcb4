/*
 * Maps a tag's items to the rows of the field table and back. Each table key is resolved, for its
 * tag format, into a Cell, and one matching rule decides both which items a field is read from and
 * which a change replaces. A read first asks a small index whether a cell can match at all, then
 * gathers the texts and converts them to the row's kind. A write takes the matching items out and
 * puts new ones where the first of them stood. Native records take a second path with the format's
 * own keys; their changes are applied after the field changes and before the pictures.
 */
#include "metadata_fields.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "engine/ape/tag.h"
#include "engine/id3/v2.h"
#include "engine/core/image_header.h"
#include "engine/mp4/items.h"
#include "engine/core/role_keys.h"
#include "tag_fields.h"
#include "util/field_table.h"
#include "engine/id3/chapters.h"
#include "util/pictures.h"

namespace melotag {

using engine::Item;
using engine::ItemKey;
using engine::Tag;
using engine::TagType;
using engine::ValueKind;

namespace {

// The position is the picture type number, so the order is fixed: type 3 is "front cover". Both
// picture_type_name and picture_type_from_name rely on it.
constexpr std::array<std::string_view, 21> picture_names = {
    "other", "file icon", "other file icon", "front cover", "back cover", "leaflet", "media",
    "lead artist", "artist", "conductor", "band", "composer", "lyricist", "recording location",
    "during recording", "during performance", "video capture", "bright fish", "illustration",
    "band logo", "publisher logo",
};

// Folds ASCII letters only, whatever the locale; bytes of longer UTF-8 characters pass unchanged.
// folded_slot uses the same fold, which keeps TagIndex in agreement with the comparisons without
// case.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// APE, Vorbis Comment and ASF keys and MP4 freeform names are compared without regard to
// case, as their formats and the taggers that write them do; ID3v2 frames and other MP4
// atoms exactly.
bool same_key(std::string_view a, std::string_view b, TagType type) {
    if (type == TagType::Ape || type == TagType::VorbisComment || type == TagType::Asf) return same_ignoring_case(a, b);
    // Testing a alone is enough: the prefix has no letters, so a b without it differs under either
    // comparison.
    if (type == TagType::Mp4Ilst && a.starts_with("----:")) return same_ignoring_case(a, b);
    return a == b;
}

// An item's key in its format: the key as read, or the role's key for items made here.
std::string_view key_of(const Item& item, TagType type) {
    // The view can point into the item's own native_key, so it must not be used after the item is
    // changed or moved.
    return item.native_key.empty() ? engine::native_key_for(item.key, type) : std::string_view(item.native_key);
}

// A text item gives exactly one value, even an empty one. Binary items are decoded here, on
// demand, for ID3v2 and MP4 only; other formats, and bodies that do not decode, give no values.
std::vector<std::string> values_of(const Item& item, TagType type) {
    if (item.kind != ValueKind::Binary) return {item.text};
    if (type == TagType::Id3v2) {
        if (auto content = engine::id3v2_frame_content(item)) return content->values;
    } else if (type == TagType::Mp4Ilst) {
        if (auto content = engine::mp4::item_content(item)) return content->texts;
    }
    return {};
}

// What a key of the field table stands for, in one tag format.
struct Cell {
    // resolve makes every kind but Exact, which add_fields_from builds for tag types that have no
    // column in the table. None is a row the format has no place for: it matches nothing, and
    // apply_metadata_changes refuses a value for it.
    enum class Kind { None, Role, Comment, Plain, UserText, Owner, People, Musicians, Rating, Lyrics, PairPart, Exact } kind = Kind::None;
    std::string key;         // Plain, PairPart, Exact: the item key; Owner: the frame; Role: the role's key
    std::string detail;      // UserText: description; Owner: owner; People: the role; Role: a TXXX description
    int part = 0;            // PairPart: 1 number, 2 total
    // Other means not set. Items without a role carry Other as well, so matches and may_match test
    // total_role against Other before comparing an item with it.
    ItemKey role = ItemKey::Other, total_role = ItemKey::Other;
};

// The first row whose key fits wins. Role keys longer than four characters are, in ID3v2,
// descriptions of TXXX frames: with the own key "ARTISTS", the key "TXXX:Artists" is cut to
// "Artists" and fits without regard to case.
std::optional<ItemKey> role_with_key(std::string_view key, TagType type) {
    for (const auto& row : engine::role_keys) {
        std::string_view own = engine::native_key_for(row.role, type);
        if (own.empty()) continue;
        if (same_key(own, key, type)) return row.role;
        if (type == TagType::Id3v2 && own.size() > 4 && key.starts_with("TXXX:") && same_ignoring_case(key.substr(5), own))
            return row.role;
    }
    return std::nullopt;
}

// The order of the tests matters: a key that belongs to a role becomes a Role or Comment cell
// before its shape is looked at, and only what no special form claims ends as Plain.
Cell resolve(std::string_view key, TagType type) {
    Cell cell;
    // An empty key is a row the format does not have, and the cell stays None.
    if (key.empty()) return cell;
    if (auto role = role_with_key(key, type)) {
        cell.kind = *role == ItemKey::Comment ? Cell::Kind::Comment : Cell::Kind::Role;
        cell.role = *role;
        // The role's key in another case ("TXXX:Artists", "----:com.apple.iTunes:Artists")
        // is read as the role too; the engine gives a role to its own spelling only.
        const std::string_view own = engine::native_key_for(*role, type);
        if (type == TagType::Id3v2 && own.size() > 4) cell.detail = std::string(own);
        else if (type != TagType::Id3v2 && !own.starts_with("\xC2\xA9")) cell.key = std::string(own);
        // With a partner role the cell covers two items, the number and the total, and matches
        // claims both, so a write replaces the pair as a whole.
        if (*role == ItemKey::TrackNumber) cell.total_role = ItemKey::TrackTotal;
        if (*role == ItemKey::DiscNumber) cell.total_role = ItemKey::DiscTotal;
        return cell;
    }
    // A key such as "ABCD#2" names the second half of an "n/m" text kept under "ABCD"; a last
    // character other than 2 means the first half. The size test ensures that something is left
    // before the '#'.
    if (key.size() > 2 && key[key.size() - 2] == '#') {
        cell.kind = Cell::Kind::PairPart;
        cell.key = key.substr(0, key.size() - 2);
        cell.part = key.back() == '2' ? 2 : 1;
        return cell;
    }
    if (type == TagType::Id3v2) {
        auto after = [&](std::string_view prefix) { return std::string(key.substr(prefix.size())); };
        // Only descriptions without a role get here, since role_with_key has already taken the
        // others.
        if (key.starts_with("TXXX:")) return cell.kind = Cell::Kind::UserText, cell.detail = after("TXXX:"), cell;
        if (key.starts_with("UFID:")) return cell.kind = Cell::Kind::Owner, cell.key = "UFID", cell.detail = after("UFID:"), cell;
        // Both prefixes are five characters long, so cutting by the length of "TIPL:" serves
        // either. The 2.3 list is looked up as TIPL too, which is the name matches tests.
        if (key.starts_with("TIPL:") || key.starts_with("IPLS:"))
            return cell.kind = Cell::Kind::People, cell.detail = after("TIPL:"), cell;
        if (key == "POPM") return cell.kind = Cell::Kind::Rating, cell;
        if (key == "TMCL") return cell.kind = Cell::Kind::Musicians, cell;
        if (key == "USLT") return cell.kind = Cell::Kind::Lyrics, cell;
        // Keys of what the engine converts on reading ("TYER+TDAT+TIME", "TORY") name
        // nothing in the tag as read.
        if (key.size() != 4) return cell;
    }
    // For ID3v2 only four-character frame names come this far; in the other formats any key does.
    cell.kind = Cell::Kind::Plain;
    cell.key = std::string(key);
    return cell;
}

// The cells of every row for one column, resolved once.
const std::vector<Cell>& cells_for(FieldColumn column) {
    // Each vector runs parallel to field_table(): cell i belongs to row i, and add_fields_from
    // indexes both with one number. All seven are built on the first call, whatever column is
    // asked for, and kept for the life of the process.
    auto resolve_all = [](FieldColumn c, TagType t) {
        std::vector<Cell> cells;
        for (const auto& row : field_table()) cells.push_back(resolve(field_key(row, c), t));
        return cells;
    };
    static const std::vector<Cell> id3v24 = resolve_all(FieldColumn::Id3v24, TagType::Id3v2);
    static const std::vector<Cell> id3v23 = resolve_all(FieldColumn::Id3v23, TagType::Id3v2);
    static const std::vector<Cell> ape = resolve_all(FieldColumn::Ape, TagType::Ape);
    static const std::vector<Cell> vorbis = resolve_all(FieldColumn::Vorbis, TagType::VorbisComment);
    static const std::vector<Cell> mp4 = resolve_all(FieldColumn::Mp4, TagType::Mp4Ilst);
    static const std::vector<Cell> asf = resolve_all(FieldColumn::Asf, TagType::Asf);
    static const std::vector<Cell> matroska = resolve_all(FieldColumn::Matroska, TagType::Matroska);
    switch (column) {
        case FieldColumn::Id3v24: return id3v24;
        case FieldColumn::Id3v23: return id3v23;
        case FieldColumn::Ape: return ape;
        case FieldColumn::Vorbis: return vorbis;
        case FieldColumn::Mp4: return mp4;
        case FieldColumn::Asf: return asf;
        case FieldColumn::Matroska: return matroska;
    }
    return id3v24;
}

bool is_comment(const Item& item) { return item.key == ItemKey::Comment; }

// Whether the item is one of those the cell reads and replaces. Runs for every row and
// item of a read: the cheap tests come first.
bool matches(const Item& item, const Cell& cell, TagType type) {
    using namespace std::string_view_literals;
    const std::string_view native = item.native_key;
    switch (cell.kind) {
        case Cell::Kind::None: return false;
        case Cell::Kind::Role:
            // The role the engine gave is trusted first. The guard on total_role keeps a cell
            // without a partner from matching every item that has no role.
            if (item.key == cell.role || (cell.total_role != ItemKey::Other && item.key == cell.total_role)) return true;
            // An item that already has another role belongs to that role's row, so its key is not
            // looked at.
            if (item.key != ItemKey::Other) return false;
            if (!cell.detail.empty()) return native == "TXXX"sv && same_ignoring_case(item.description, cell.detail);
            // Pairs are left out here: their cells match by role only, as a raw text would not say
            // which half it is.
            return !cell.key.empty() && cell.total_role == ItemKey::Other && same_key(native, cell.key, type);
        // A write therefore leaves comments with a description in the tag, though read_cell may
        // fall back on one of them.
        case Cell::Kind::Comment: return is_comment(item) && item.description.empty();
        case Cell::Kind::Plain:
        case Cell::Kind::PairPart: {
            if (item.key != ItemKey::Other) return false;
            const std::string_view key = key_of(item, type);
            // Size and first letter are compared before the full comparison to dismiss most items
            // early. The test for an empty key has to come before key[0].
            return key.size() == cell.key.size() && !key.empty() && upper(key[0]) == upper(cell.key[0]) && same_key(key, cell.key, type);
        }
        case Cell::Kind::UserText:
            return item.key == ItemKey::Other && native == "TXXX"sv && same_ignoring_case(item.description, cell.detail);
        case Cell::Kind::Owner: {
            // The frame name is tested before the body is decoded, as decoding is the costly part.
            // The owner is compared with case, unlike a TXXX description.
            if (native != cell.key) return false;
            auto content = engine::id3v2_frame_content(item);
            return content && content->description == cell.detail;
        }
        // Matches the whole list, whatever role the cell names. Removing a People cell thus
        // removes every role, and write_cell has to collect the other roles beforehand.
        case Cell::Kind::People: return native == "TIPL"sv;
        case Cell::Kind::Musicians: return native == "TMCL"sv;
        case Cell::Kind::Rating: return native == "POPM"sv;
        case Cell::Kind::Lyrics: return native == "USLT"sv;
        case Cell::Kind::Exact: return item.kind != ValueKind::Binary && native == cell.key;
    }
    return false;
}

// What the items of one tag hold, as sets each cell is checked against before its items
// are scanned: most rows of the table name nothing the tag has. Keys go in case-folded, so
// a set never says no where a comparison with or without case would say yes.
struct TagIndex {
    // Slots are shared by keys with equal hashes, so a set bit means only "perhaps" and matches
    // still decides. A clear bit is certain. user_texts holds the descriptions of TXXX items
    // without a role.
    std::bitset<256> roles, other_keys, natives, user_texts;
};

// Hashes the upper-cased bytes, then mixes the second byte of the result into the lowest to get a
// slot from 0 to 255, the size of the sets in TagIndex. Texts that differ only in ASCII case share
// a slot.
size_t folded_slot(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (char c : text) hash = (hash ^ uint8_t(upper(c))) * 16777619u;
    return (hash ^ (hash >> 8)) & 255;
}

TagIndex index_of(const Tag& tag) {
    TagIndex index;
    for (const auto& item : tag.items) {
        index.roles.set(uint8_t(item.key));
        index.natives.set(folded_slot(item.native_key));
        // Items with a role stay out of the two remaining sets, because matches considers keys and
        // descriptions only where the role is Other.
        if (item.key != ItemKey::Other) continue;
        index.other_keys.set(folded_slot(key_of(item, tag.type)));
        if (item.native_key == "TXXX") index.user_texts.set(folded_slot(item.description));
    }
    return index;
}

// False only where no item of the tag can match the cell (then the cell reads nothing).
bool may_match(const TagIndex& index, const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::None: return false;
        case Cell::Kind::Role:
            // One test for each way matches can accept a Role cell: role, partner role, TXXX
            // description, key. A way added there has to be added here as well, or reads would
            // skip items that writes still remove.
            return index.roles[uint8_t(cell.role)] || (cell.total_role != ItemKey::Other && index.roles[uint8_t(cell.total_role)]) ||
                   (!cell.detail.empty() && index.user_texts[folded_slot(cell.detail)]) ||
                   (!cell.key.empty() && index.other_keys[folded_slot(cell.key)]);
        // The role alone is tested, without the description, because read_cell can fall back on a
        // described comment that matches itself refuses.
        case Cell::Kind::Comment: return index.roles[uint8_t(ItemKey::Comment)];
        case Cell::Kind::Plain:
        case Cell::Kind::PairPart: return index.other_keys[folded_slot(cell.key)];
        case Cell::Kind::UserText: return index.user_texts[folded_slot(cell.detail)];
        // Only the frame name is indexed; whether the owner fits is left to matches, which decodes
        // the frame.
        case Cell::Kind::Owner: return index.natives[folded_slot(cell.key)];
        case Cell::Kind::People: return index.natives[folded_slot("TIPL")];
        // 2.3 keeps the musicians in its one people list, read as TIPL.
        case Cell::Kind::Musicians: return index.natives[folded_slot("TMCL")] || index.natives[folded_slot("TIPL")];
        case Cell::Kind::Rating: return index.natives[folded_slot("POPM")];
        case Cell::Kind::Lyrics: return index.natives[folded_slot("USLT")];
        case Cell::Kind::Exact: return index.natives[folded_slot(cell.key)];
    }
    return true;
}

// The people list as role and name pairs, from every TIPL frame (or TMCL: the musicians
// and their instruments).
std::vector<std::string> people_of(const Tag& tag, std::string_view frame = "TIPL") {
    // The strings of all items are joined before pairs are formed, since a list written by
    // write_cell has one item per string and the role and its name lie in neighbouring items.
    std::vector<std::string> list;
    for (const auto& item : tag.items) {
        if (item.native_key != frame) continue;
        auto values = values_of(item, tag.type);
        list.insert(list.end(), values.begin(), values.end());
    }
    // Drops a role left without a name at the end: five strings become four. Callers can then step
    // by two and keep roles and names aligned.
    list.resize(list.size() / 2 * 2);
    return list;
}

// The roles of the people list the field table names: in a 2.3 tag (whose one people
// list holds the musicians too) every other role is an instrument.
bool is_people_role(std::string_view role) {
    // The 2.4 column is used even for 2.3 tags, because the list is read as TIPL in both.
    // substr(5) cuts the "TIPL:" prefix.
    for (const auto& row : field_table())
        if (row.id3v24.starts_with("TIPL:") && same_ignoring_case(row.id3v24.substr(5), role)) return true;
    return false;
}

// The musicians as "Name (instrument)", as Vorbis and APE performers are written; a name
// without an instrument stands alone.
std::vector<std::string> musicians_of(const Tag& tag) {
    const bool v23 = tag.version == 3;
    const auto list = people_of(tag, v23 ? "TIPL" : "TMCL");
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        // In a 2.3 list these entries belong to the People cells; without the test a producer
        // would show up as a performer with the instrument "producer".
        if (v23 && is_people_role(list[i])) continue;
        values.push_back(list[i].empty() ? list[i + 1] : list[i + 1] + " (" + list[i] + ")");
    }
    return values;
}

// "Name (instrument)" as the musician's instrument and name.
std::pair<std::string, std::string> instrument_and_name(const std::string& text) {
    // The last " (" is used, so "Band (Live) (bass)" gives the instrument "bass" and the name
    // "Band (Live)". A text without a closing bracket, or with nothing before the bracket, becomes
    // a name with an empty instrument.
    const size_t open = text.rfind(" (");
    if (text.size() < 4 || text.back() != ')' || open == std::string::npos || open == 0) return {std::string(), text};
    // For "Trio (bass)" open is 4 and the size 11: the instrument starts at 6 and is 11 - 4 - 3 =
    // 4 characters long, which leaves out the space and both brackets.
    return {text.substr(open + 2, text.size() - open - 3), text.substr(0, open)};
}

// The texts the cell holds, in tag order.
std::vector<std::string> read_cell(const Tag& tag, const Cell& cell) {
    std::vector<std::string> values;
    // Only one item's values are returned here, whereas the general loop below joins the values of
    // all matching items.
    if (cell.kind == Cell::Kind::Comment) {
        // Only the comment without a description ('iTunNORM' and the like are other data),
        // unless there is no such one.
        for (const auto& item : tag.items)
            if (matches(item, cell, tag.type)) return values_of(item, tag.type);
        for (const auto& item : tag.items)
            if (is_comment(item) && !is_player_comment(item)) return values_of(item, tag.type);
        return values;
    }
    if (cell.kind == Cell::Kind::Lyrics) {
        const Item* chosen = nullptr;
        for (const auto& item : tag.items) {
            if (!matches(item, cell, tag.type)) continue;
            // The first lyrics item is taken and given up only for a later one without a
            // description; once such an item is chosen, it stays.
            if (!chosen || (item.description.empty() && !chosen->description.empty())) chosen = &item;
        }
        if (!chosen) return values;
        if (chosen->kind != ValueKind::Binary) return {chosen->text};
        auto content = engine::id3v2_frame_content(*chosen);
        return content ? content->values : values;
    }
    // Has to come before the general loop: a 2.3 tag keeps its musicians in TIPL, where matches
    // would find no item for this cell.
    if (cell.kind == Cell::Kind::Musicians) return musicians_of(tag);
    for (const auto& item : tag.items) {
        if (!matches(item, cell, tag.type)) continue;
        switch (cell.kind) {
            case Cell::Kind::Owner:
            case Cell::Kind::Rating: {
                auto content = engine::id3v2_frame_content(item);
                // Continues the loop over the items, so an undecodable frame does not hide a later
                // one. The first that decodes ends the search, even when it holds no rating byte.
                if (!content) continue;
                if (cell.kind == Cell::Kind::Owner) {
                    values.push_back(engine::to_string(content->data));
                } else if (!content->data.empty()) {
                    // 1-51 reads as one star, 52-102 as two and so on, so both the even
                    // steps and the 1/64/128/196/255 ones come out right.
                    values.push_back(std::to_string((content->data[0] + 50) / 51));
                }
                return values;
            }
            case Cell::Kind::People: {
                // The first TIPL item is only the signal that a list exists. The list is read
                // whole and returned at once; going on would add the same names again for each
                // further item.
                const auto list = people_of(tag);
                for (size_t i = 0; i + 1 < list.size(); i += 2)
                    if (same_ignoring_case(list[i], cell.detail)) values.push_back(list[i + 1]);
                return values;
            }
            default: {
                // Several items under one key are one multi-valued field, so their values are
                // joined in tag order. The first vector is taken over whole to spare a copy.
                auto more = values_of(item, tag.type);
                if (values.empty()) values = std::move(more);
                else values.insert(values.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            }
        }
    }
    return values;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Leading decimal digits ('120', '120.5', '3/12' give 120, 120, 3).
std::optional<uint32_t> leading_number(std::string_view text) {
    // A single '+' is accepted; a minus sign is not a digit and gives no number.
    text = trim_spaces(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + uint64_t(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap. "4294967296" gives no number
        // rather than a clamped one.
        if (value > UINT32_MAX) return std::nullopt;
        ++digits;
    }
    // Separates a missing number from zero: "abc" gives nothing, "0" gives 0.
    if (!digits) return std::nullopt;
    return uint32_t(value);
}

// "3/12" gives "3" for part 1 and "12" for part 2. Without a slash the whole text is part 1, as
// substr up to npos takes everything, and part 2 is empty.
std::string pair_part_text(std::string_view text, int part) {
    const size_t slash = text.find('/');
    if (part == 1) return std::string(trim_spaces(text.substr(0, slash)));
    return slash == std::string_view::npos ? std::string() : std::string(trim_spaces(text.substr(slash + 1)));
}

bool truthy(std::string_view text) {
    text = trim_spaces(text);
    if (text.empty() || same_ignoring_case(text, "false") || same_ignoring_case(text, "no")) return false;
    // A leading number decides before the word does: "0" and "0.5" are false and "1" is true,
    // while any other non-empty text, such as "yes", is true.
    if (auto n = leading_number(text)) return *n != 0;
    return true;
}

// A date of zeros ("0000", as some writers store an unknown year) is no date.
bool unknown_date(const FieldRow& row, std::string_view text) {
    // Treating such a date as absent leaves the row open, so add_fields_from can fill it from
    // another tag later. The prefix test covers "0000-00-00" too.
    const bool dated = row.name == "date" || row.name == "year" || row.name == "originalDate" || row.name == "originalYear";
    return dated && trim_spaces(text).starts_with("0000");
}

// Converts the cell's texts to the row's kind. No result means the row is absent, which callers
// rely on to try another cell or tag; a result is given for a Pair only when at least one half is
// known.
std::optional<FieldValue> field_value(const FieldRow& row, const Tag& tag, const Cell& cell) {
    FieldValue value;
    if (row.kind == FieldKind::Pair && cell.kind == Cell::Kind::Exact) {
        // One item holding 'n/m' (ID3v1, RIFF INFO).
        auto texts = read_cell(tag, cell);
        if (texts.empty()) return std::nullopt;
        value.pair.no = leading_number(pair_part_text(texts[0], 1));
        value.pair.of = leading_number(pair_part_text(texts[0], 2));
        if (!value.pair.no && !value.pair.of) return std::nullopt;
        return value;
    }
    if (row.kind == FieldKind::Pair) {
        if (cell.kind != Cell::Kind::Role) return std::nullopt;
        for (const auto& item : tag.items) {
            if (item.kind == ValueKind::Binary) continue;
            // The number and the total are separate items here, in either order. The first one
            // that parses wins for each half, and later duplicates are ignored.
            if (item.key == cell.role && !value.pair.no) value.pair.no = parse_position_part(std::string(trim_spaces(item.text)));
            if (item.key == cell.total_role && !value.pair.of) value.pair.of = parse_position_part(std::string(trim_spaces(item.text)));
        }
        if (!value.pair.no && !value.pair.of) return std::nullopt;
        return value;
    }
    auto values = read_cell(tag, cell);
    if (cell.kind == Cell::Kind::PairPart) {
        if (values.empty()) return std::nullopt;
        std::string part = pair_part_text(values[0], cell.part);
        // A missing half makes the row absent: with "3" stored, the row for the number reads 3 and
        // the row for the total reads nothing.
        if (part.empty()) return std::nullopt;
        values = {part};
    }
    if (values.empty() || unknown_date(row, values[0])) return std::nullopt;
    // ID3v2.3 has no separator of its own: a '/' is part of the value ("AC/DC"), as other
    // readers take it. An empty value is none ("" in an empty TCON).
    if (row.kind == FieldKind::List) {
        // Only lists drop empty values; a Text row keeps an empty string as its value.
        std::erase_if(values, [](const std::string& v) { return v.empty(); });
        if (values.empty()) return std::nullopt;
    }
    switch (row.kind) {
        case FieldKind::Text: value.text = std::move(values[0]); break;
        case FieldKind::List: value.texts = std::move(values); break;
        case FieldKind::Number: {
            auto number = row.name == "year" || row.name == "originalYear" ? parse_year(values[0]) : leading_number(values[0]);
            if (!number) return std::nullopt;
            // The rescaling that follows rounds to the nearest star after capping at 100: 50 gives
            // (50 + 10) / 20 = 3 and 250 gives 110 / 20 = 5. POPM ratings are exempt because
            // read_cell has already turned them into stars.
            value.number = *number;
            // A rating above five stars is on the scale of 0 to 100 that some players write: 80 is 4.
            if (row.name == "rating" && cell.kind != Cell::Kind::Rating && value.number > 5)
                value.number = std::min<uint32_t>((std::min<uint32_t>(value.number, 100) + 10) / 20, 5);
            break;
        }
        case FieldKind::Boolean: value.flag = truthy(values[0]); break;
        case FieldKind::Pair: break;
    }
    return value;
}

// ---- writing ----

// Removes every item the cell matches; gives where the first of them stood.
size_t remove_cell(Tag& tag, const Cell& cell) {
    // Compacts the items in place and keeps their order. The position returned counts kept items,
    // so it is valid after the resize: with matches at 1 and 3 of five items it is 1. Without a
    // match it is the end, and a new value is appended.
    size_t first = tag.items.size();
    size_t kept = 0;
    for (size_t i = 0; i < tag.items.size(); ++i) {
        if (matches(tag.items[i], cell, tag.type)) {
            first = std::min(first, kept);
            continue;
        }
        // Skipped while nothing has been removed yet, which avoids moving an item onto itself.
        if (kept != i) tag.items[kept] = std::move(tag.items[i]);
        ++kept;
    }
    tag.items.resize(kept);
    return std::min(first, tag.items.size());
}

// Callers give either a role with an empty key, and key_of then derives the key from the role, or
// ItemKey::Other with the key spelled out.
Item text_item(ItemKey role, std::string native_key, std::string text) {
    Item item;
    item.key = role;
    item.native_key = std::move(native_key);
    item.text = std::move(text);
    return item;
}

// Pair gives nothing because write_cell builds the two items of a pair itself. Text, Number and
// Boolean give exactly one text, which is what the calls of front() in write_cell need.
std::vector<std::string> texts_for(const FieldRow& row, const FieldValue& value) {
    switch (row.kind) {
        case FieldKind::Text: return {value.text};
        case FieldKind::List: return value.texts;
        case FieldKind::Number: return {std::to_string(value.number)};
        case FieldKind::Boolean: return {value.flag ? "1" : "0"};
        case FieldKind::Pair: return {};
    }
    return {};
}

// A 2.3 tag's one people list as 2.4 keeps it: the musicians, by their instruments, move
// from TIPL to TMCL (the save joins them again when it writes 2.3).
void split_musicians(Tag& tag) {
    // The list is copied before anything is removed, as remove_cell below takes out every TIPL
    // item.
    const auto people = people_of(tag);
    std::vector<std::string> kept, musicians;
    for (size_t i = 0; i + 1 < people.size(); i += 2) {
        auto& into = is_people_role(people[i]) ? kept : musicians;
        into.insert(into.end(), {people[i], people[i + 1]});
    }
    // Without musicians the tag is left as it is, so calling this on a list that is already split
    // changes nothing.
    if (musicians.empty()) return;
    // No role is needed in this cell: matches takes every TIPL item for the People kind.
    Cell list;
    list.kind = Cell::Kind::People;
    size_t at = remove_cell(tag, list);
    // Each string becomes an item of its own, role before name. Raising the position with each
    // insertion keeps that order, and the TMCL items follow directly after.
    for (auto& text : kept) tag.items.insert(tag.items.begin() + std::ptrdiff_t(at++), text_item(ItemKey::Other, "TIPL", std::move(text)));
    for (auto& text : musicians) tag.items.insert(tag.items.begin() + std::ptrdiff_t(at++), text_item(ItemKey::Other, "TMCL", std::move(text)));
}

// A missing value means the field is to be removed. In either case the old items go first, and new
// ones are put at the position remove_cell returned.
void write_cell(Tag& tag, const FieldRow& row, const Cell& cell, const std::optional<FieldValue>& value) {
    if (cell.kind == Cell::Kind::None) return;
    if (cell.kind == Cell::Kind::People) {
        std::vector<std::string> people = people_of(tag);
        std::vector<std::string> kept;
        // Other roles are carried over and the new names go to the end: from producer A, engineer
        // B, setting the producer to C gives engineer B, producer C. If nothing is kept and no
        // value is given, no TIPL item remains.
        for (size_t i = 0; i + 1 < people.size(); i += 2)
            if (!same_ignoring_case(people[i], cell.detail)) kept.insert(kept.end(), {people[i], people[i + 1]});
        if (value)
            for (auto& name : texts_for(row, *value)) kept.insert(kept.end(), {cell.detail, name});
        size_t at = remove_cell(tag, cell);
        for (auto& text : kept) tag.items.insert(tag.items.begin() + std::ptrdiff_t(at++), text_item(ItemKey::Other, "TIPL", text));
        return;
    }
    if (cell.kind == Cell::Kind::Musicians) {
        // Has to run before the removal, because matches knows musicians only as TMCL. The old
        // ones in a 2.3 list would otherwise stay beside the new.
        if (tag.version == 3) split_musicians(tag);
        size_t at = remove_cell(tag, cell);
        if (!value) return;
        for (const auto& text : texts_for(row, *value)) {
            auto [instrument, name] = instrument_and_name(text);
            // The instrument goes before the name, the order in which people_of pairs them. An
            // empty instrument is written as well, since leaving it out would shift all later
            // pairs.
            tag.items.insert(tag.items.begin() + std::ptrdiff_t(at++), text_item(ItemKey::Other, "TMCL", std::move(instrument)));
            tag.items.insert(tag.items.begin() + std::ptrdiff_t(at++), text_item(ItemKey::Other, "TMCL", std::move(name)));
        }
        return;
    }
    if (cell.kind == Cell::Kind::PairPart) {
        std::string number, total;
        // The other half shares the item and is read before the item is removed. Taking the number
        // away from "3/12" leaves "0/12"; the item disappears only when both halves are empty.
        if (auto old = read_cell(tag, cell); !old.empty()) {
            number = pair_part_text(old[0], 1);
            total = pair_part_text(old[0], 2);
        }
        // A reference, so assigning to it changes the number or the total that the text is built
        // from below.
        std::string& part = cell.part == 1 ? number : total;
        part = value ? std::to_string(value->number) : std::string();
        size_t at = remove_cell(tag, cell);
        if (number.empty() && total.empty()) return;
        std::string text = number.empty() ? "0" : number;
        if (!total.empty()) text += "/" + total;
        tag.items.insert(tag.items.begin() + std::ptrdiff_t(at), text_item(ItemKey::Other, cell.key, text));
        return;
    }
    // The removal also happens when there is no value, which is how a field is cleared.
    size_t at = remove_cell(tag, cell);
    if (!value) return;
    std::vector<Item> added;
    switch (cell.kind) {
        case Cell::Kind::Role:
            if (row.kind == FieldKind::Pair) {
                // The halves are stored as two items with roles and without a key; native_of shows
                // them as one "n/m" where the format has a single item.
                if (value->pair.no) added.push_back(text_item(cell.role, "", std::to_string(*value->pair.no)));
                if (value->pair.of) added.push_back(text_item(cell.total_role, "", std::to_string(*value->pair.of)));
            } else {
                for (auto& text : texts_for(row, *value)) added.push_back(text_item(cell.role, "", text));
            }
            break;
        case Cell::Kind::Comment:
            added.push_back(text_item(ItemKey::Comment, "", texts_for(row, *value).front()));
            break;
        case Cell::Kind::Plain:
            for (auto& text : texts_for(row, *value)) added.push_back(text_item(ItemKey::Other, cell.key, text));
            break;
        case Cell::Kind::UserText:
            // Each value becomes a TXXX item with the same description. matches compares that
            // description alone, so a later write replaces all of them.
            for (auto& text : texts_for(row, *value)) {
                Item item = text_item(ItemKey::Other, "TXXX", text);
                item.description = cell.detail;
                added.push_back(std::move(item));
            }
            break;
        case Cell::Kind::Lyrics:
            // One item replaces every USLT item the tag had, those with a description included,
            // because matches looks only at the frame name for lyrics.
            added.push_back(text_item(ItemKey::Other, "USLT", texts_for(row, *value).front()));
            break;
        case Cell::Kind::Owner: {
            // Kept in a variable because the ByteView points into it until id3v2_owner_body has
            // built the body.
            const std::string data = texts_for(row, *value).front();
            added.push_back(engine::make_binary_item(
                cell.key, engine::id3v2_owner_body(cell.detail, engine::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()))));
            break;
        }
        case Cell::Kind::Rating: {
            // The steps most players write for one to five stars.
            constexpr uint8_t steps[] = {0, 1, 64, 128, 196, 255};
            // Ratings above five are capped at 255. read_cell gets the same star count back: 196
            // gives (196 + 50) / 51 = 4 and 64 gives 114 / 51 = 2.
            const uint8_t rating = steps[std::min<uint32_t>(value->number, 5)];
            added.push_back(engine::make_binary_item("POPM", engine::id3v2_owner_body("", engine::ByteView(&rating, 1))));
            break;
        }
        default: break;
    }
    tag.items.insert(tag.items.begin() + std::ptrdiff_t(at), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.end()));
}

// ---- the tag's own items ----

std::string native_key(const Item& item, TagType type) {
    const std::string key(key_of(item, type));
    if (type != TagType::Id3v2) return key;
    if (key.size() > 4) return "TXXX:" + key;  // a role kept as a user-defined text ("ARTISTS")
    if (key == "TXXX" || key == "WXXX" || !item.description.empty()) return item.description.empty() ? key : key + ":" + item.description;
    return key;
}

void add_native(std::vector<NativeRecord>& out, const Item& item, TagType type) {
    if (item.kind != ValueKind::Binary) {
        out.push_back({native_key(item, type), item.text, std::nullopt});
        return;
    }
    // A record without a key could not be addressed by a later change, so it is not listed.
    if (item.native_key.empty()) return;  // a Vorbis field without a name
    if (type == TagType::Id3v2) {
        if (auto content = engine::id3v2_frame_content(item)) {
            const std::string& id = item.native_key;
            if (id == "UFID" || id == "PRIV" || id == "POPM") {
                // These frames carry bytes, so the record has data instead of text, and the owner
                // is part of the key. Two PRIV frames of different owners therefore stay distinct.
                out.push_back({id + ":" + content->description, std::nullopt, std::move(content->data)});
            } else {
                const std::string key = content->description.empty() ? id : id + ":" + content->description;
                // Several values give several records with one key. apply_native reads such a run
                // back the same way: the first replaces, the others are added.
                for (auto& value : content->values) out.push_back({key, std::move(value), std::nullopt});
            }
            return;
        }
    } else if (type == TagType::Mp4Ilst) {
        if (auto content = engine::mp4::item_content(item)) {
            // Texts take precedence; the data of an MP4 item is listed only if it has no text.
            if (!content->texts.empty()) {
                for (auto& text : content->texts) out.push_back({item.native_key, std::move(text), std::nullopt});
            } else {
                for (auto& data : content->data) out.push_back({item.native_key, std::nullopt, std::move(data)});
            }
            return;
        }
    }
    // Reached by binary items of the other formats and by those whose body does not decode; the
    // raw bytes are handed out unchanged.
    out.push_back({item.native_key, std::nullopt, item.binary});
}

// The text of a number pair that the format stores as one item: 'n/m', 'n' or '0/m'.
std::string pair_text_of(const Tag& tag, ItemKey number, ItemKey total) {
    // Binary items are passed over and the first text of each half counts. A total of 12 without a
    // number gives "0/12".
    const Item* n = nullptr;
    const Item* t = nullptr;
    for (const auto& item : tag.items) {
        if (item.kind == ValueKind::Binary) continue;
        if (item.key == number && !n) n = &item;
        if (item.key == total && !t) t = &item;
    }
    std::string text = n ? n->text : "0";
    if (t) text += "/" + t->text;
    return text;
}

std::vector<NativeRecord> native_of(const Tag& tag, bool picture_bytes) {
    std::vector<NativeRecord> out;
    // In these formats the two halves the engine keeps apart are one item, so they are listed as
    // one record. Elsewhere the number and the total are listed separately.
    const bool one_item_pairs = tag.type == TagType::Id3v2 || tag.type == TagType::Ape || tag.type == TagType::Mp4Ilst;
    bool track_done = false, disc_done = false;
    for (const auto& item : tag.items) {
        const bool track = item.key == ItemKey::TrackNumber || item.key == ItemKey::TrackTotal;
        const bool disc = item.key == ItemKey::DiscNumber || item.key == ItemKey::DiscTotal;
        if (one_item_pairs && item.kind != ValueKind::Binary && (track || disc)) {
            // The pair is listed where its first half stands. The flag makes the other half, and
            // any duplicate, drop out afterwards.
            bool& done = track ? track_done : disc_done;
            if (done) continue;
            done = true;
            const std::string text = track ? pair_text_of(tag, ItemKey::TrackNumber, ItemKey::TrackTotal)
                                           : pair_text_of(tag, ItemKey::DiscNumber, ItemKey::DiscTotal);
            out.push_back({std::string(key_of(item, tag.type)), text, std::nullopt});
            continue;
        }
        add_native(out, item, tag.type);
    }
    // APE keeps its pictures as items of their own: they are listed too, after the others
    // (their bytes only when the pictures' bytes are read).
    if (tag.type == TagType::Ape && picture_bytes) {
        for (const auto& picture : tag.pictures) {
            // The value is the description, a zero byte and then the image bytes, as an APE cover
            // item is laid out.
            engine::ByteVec value(picture.description.begin(), picture.description.end());
            value.push_back(0);
            engine::append(value, picture.data);
            out.push_back({std::string(engine::ape_picture_key(picture.type)), std::nullopt, std::move(value)});
        }
    }
    return out;
}

// A native key as the items of the tag carry it: for ID3v2 the frame and the
// description ('TXXX:MOOD', 'COMM:iTunNORM', 'PRIV:owner').
struct NativeKey {
    std::string frame;
    std::string detail;
    // Tells "TXXX:" with an empty description from a plain "TXXX"; role_for_native needs it to put
    // the key together again.
    bool has_detail = false;
};

NativeKey split_native(std::string_view key, TagType type) {
    NativeKey k{std::string(key), {}, false};
    // Only the colon directly after a four-character frame name splits the key, so "PRIV:a:b" has
    // the owner "a:b". In other formats the whole key, colons included, stays in frame.
    if (type == TagType::Id3v2 && key.size() >= 5 && key[4] == ':') {
        k.frame = std::string(key.substr(0, 4));
        k.detail = std::string(key.substr(5));
        k.has_detail = true;
    }
    return k;
}

bool native_matches(const Item& item, const NativeKey& key, TagType type) {
    if (type != TagType::Id3v2) return same_key(key_of(item, type), key.frame, type);
    const std::string_view own = key_of(item, type);
    // TXXX descriptions are matched without regard to case, as taggers read them.
    if (key.frame == "TXXX" && own.size() > 4) return same_ignoring_case(own, key.detail);  // a role kept as TXXX
    if (own != key.frame) return false;
    if (key.frame == "UFID" || key.frame == "PRIV" || key.frame == "POPM") {
        auto content = engine::id3v2_frame_content(item);
        // The owner is compared with case, and a key without one finds only frames whose owner is
        // empty.
        return content && content->description == key.detail;
    }
    if (item.kind == ValueKind::Binary) {
        auto content = engine::id3v2_frame_content(item);
        // A frame that does not decode counts as having no description, so the bare frame name
        // still reaches it for replacement or removal.
        return (content ? content->description : std::string()) == key.detail;
    }
    return key.frame == "TXXX" ? same_ignoring_case(item.description, key.detail) : item.description == key.detail;
}

ItemKey role_for_native(const NativeKey& key, TagType type) {
    // The key is put together again because roles kept as TXXX are recognised by the full form,
    // "TXXX:" and the description. A key without a role keeps its frame and description through
    // apply_native.
    if (auto role = role_with_key(key.has_detail ? key.frame + ":" + key.detail : key.frame, type)) {
        // A pair's frame stands for both parts; its text is split below.
        return *role;
    }
    return ItemKey::Other;
}

engine::Status no_item(std::string_view format, std::string_view key) {
    return engine::Error{engine::ErrorKind::Write,
                         "Failed to write audio to buffer: " + std::string(format) + ": the key '" + std::string(key) + "' names no item"};
}

// The tag formats as the engine's write failures name them.
std::string_view format_label(TagType type) {
    switch (type) {
        case TagType::Id3v2: return "Id3v2";
        case TagType::Ape: return "Ape";
        case TagType::VorbisComment: return "Vorbis";
        case TagType::Mp4Ilst: return "Mp4";
        case TagType::Asf: return "Asf";
        case TagType::Matroska: return "Matroska";
        default: return "Tag";
    }
}

engine::Status no_field(TagType type, std::string_view field) {
    return engine::Error{engine::ErrorKind::Write, "Failed to write audio to buffer: " + std::string(format_label(type)) +
                                                       ": the format has no item for the field `" + std::string(field) + "`"};
}

// The key is checked, and an MP4 atom built, before any item is removed, so a refused record
// changes nothing itself. Records applied before it stay in the tag.
engine::Status apply_native(Tag& tag, const NativeRecord& entry, bool first_of_key) {
    const NativeKey key = split_native(entry.key, tag.type);
    // A frame name is exactly four capitals or digits: "TIT2" passes, "tit2" and "TIT" are
    // refused.
    if (tag.type == TagType::Id3v2 && !(key.frame.size() == 4 && key.frame.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos))
        return no_item(format_label(tag.type), entry.key);
    // Vorbis names are limited to the characters 0x20 to 0x7D without '='. Bytes above 0x7F fail
    // whether char is signed or not: they are either negative or too large.
    if (tag.type == TagType::VorbisComment &&
        (key.frame.empty() || std::any_of(key.frame.begin(), key.frame.end(), [](char c) { return c < 0x20 || c > 0x7D || c == '='; })))
        return no_item("Vorbis", entry.key);
    std::optional<engine::ByteVec> mp4_atom;
    if (tag.type == TagType::Mp4Ilst && entry.data) {
        mp4_atom = engine::mp4::binary_item_atom(entry.key, *entry.data);
        if (!mp4_atom) return no_item("Mp4", entry.key);
    }
    size_t at = tag.items.size();
    // Only the first record of a key clears the old items and takes their place. Later ones would
    // delete what the first has just added, so they skip this and go to the end of the tag.
    if (first_of_key) {
        size_t kept = 0;
        for (size_t i = 0; i < tag.items.size(); ++i) {
            if (native_matches(tag.items[i], key, tag.type)) {
                at = std::min(at, kept);
                continue;
            }
            if (kept != i) tag.items[kept] = std::move(tag.items[i]);
            ++kept;
        }
        tag.items.resize(kept);
        at = std::min(at, tag.items.size());
    }
    // A record with neither text nor data is a removal, which the step above has already done.
    if (!entry.text && !entry.data) return engine::ok();
    std::vector<Item> added;
    const ItemKey role = role_for_native(key, tag.type);
    if (entry.text && (role == ItemKey::TrackNumber || role == ItemKey::DiscNumber)) {
        const ItemKey total = role == ItemKey::TrackNumber ? ItemKey::TrackTotal : ItemKey::DiscTotal;
        // "3/12" becomes a number item of 3 and a total item of 12. An empty half makes no item,
        // so "/12" sets only the total.
        std::string number = pair_part_text(*entry.text, 1), of = pair_part_text(*entry.text, 2);
        if (!number.empty()) added.push_back(text_item(role, "", number));
        if (!of.empty()) added.push_back(text_item(total, "", of));
    } else if (tag.type == TagType::Id3v2 && (key.frame == "UFID" || key.frame == "PRIV" || key.frame == "POPM")) {
        // Text is accepted for these frames as well and stored as its bytes. The string is named
        // so that it outlives the view made from it.
        const std::string text = entry.text.value_or(std::string());
        const engine::ByteView data = entry.data ? engine::ByteView(*entry.data)
                                                 : engine::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        added.push_back(engine::make_binary_item(key.frame, engine::id3v2_owner_body(key.detail, data)));
    } else if (entry.text) {
        // With a role the key is left empty and follows from the role; without one the item keeps
        // the frame and description the caller gave.
        Item item = text_item(role, role == ItemKey::Other ? key.frame : std::string(), *entry.text);
        if (role == ItemKey::Other) item.description = key.detail;
        added.push_back(std::move(item));
    } else if (mp4_atom) {
        added.push_back(engine::make_binary_item(key.frame, std::move(*mp4_atom)));
    } else {
        // Bytes: an ID3v2 frame's whole body, an APE binary item, a Vorbis field's value.
        added.push_back(engine::make_binary_item(key.frame, *entry.data, tag.type == TagType::Ape ? 2u : 0u));
    }
    tag.items.insert(tag.items.begin() + std::ptrdiff_t(at), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.end()));
    return engine::ok();
}

}  // namespace

// Numbers past the end of the table, such as 21, read as "other".
std::string_view picture_type_name(uint8_t type) { return type < picture_names.size() ? picture_names[type] : "other"; }

// The name has to fit exactly, case included. An unknown one gives no type instead of "other", so
// the caller can tell the two apart.
std::optional<uint8_t> picture_type_from_name(std::string_view name) {
    for (size_t i = 0; i < picture_names.size(); ++i)
        if (picture_names[i] == name) return uint8_t(i);
    return std::nullopt;
}

PictureRecord picture_record(const engine::Picture& picture, bool picture_bytes) {
    PictureRecord record;
    record.type = picture.type;
    record.description = picture.description;
    // The size is recorded even when the bytes themselves are not copied.
    record.size = picture.data.size();
    record.width = picture.width;
    record.height = picture.height;
    // The image is examined only when the tag gave neither width nor height; a single known side
    // is left as it is.
    if (!record.width && !record.height) {
        engine::Picture probe;
        // The headers lie in the first bytes; the rest is not looked at.
        const engine::ByteView bytes(picture.data);
        // At most 65536 bytes are looked at. The minimum is needed because first() must not be
        // asked for more than the view holds.
        engine::read_image_dimensions(bytes.first(std::min<size_t>(bytes.size(), 1 << 16)), probe);
        record.width = probe.width;
        record.height = probe.height;
    }
    // A recognised MIME text is replaced by its standard spelling; an unknown one is passed on as
    // it stands.
    if (auto known = mime_from_text(picture.mime)) record.mime_type = std::string(mime_text(*known));
    else record.mime_type = picture.mime;
    if (picture_bytes) record.data = picture.data;
    return record;
}

engine::Picture picture_of(const PictureRecord& picture) {
    auto made = picture_from_image(picture.data, picture.mime_type.empty() ? std::nullopt : std::optional(picture.mime_type),
                                   picture.description);
    // Set afterwards because picture_from_image is not told the type.
    made.type = picture.type;
    return made;
}

// Adds only rows that are still absent, so it can be called for several tags in turn and the
// earlier ones take precedence.
void add_fields_from(MetadataFields& out, const Tag& tag) {
    const auto rows = field_table();
    std::vector<bool> present(rows.size());
    for (const auto& entry : out.fields) present[entry.row] = true;
    const size_t before = out.fields.size();
    auto add = [&](size_t row, std::optional<FieldValue>&& value) {
        if (!value) return;
        out.fields.push_back({row, std::move(value)});
        present[row] = true;
    };
    // The 2.4 column is used for every ID3v2 tag; the 2.3 column is only a second try below, for
    // rows whose keys differ.
    if (const auto column = column_for(tag.type, 4)) {
        const auto& cells = cells_for(*column);
        const TagIndex index = index_of(tag);
        auto read = [&](const FieldRow& row, const Cell& cell) {
            // Most cells end at the index lookup, which spares a scan of all items for each row of
            // the table.
            return may_match(index, cell) ? field_value(row, tag, cell) : std::nullopt;
        };
        for (size_t i = 0; i < rows.size(); ++i) {
            if (present[i]) continue;
            auto value = read(rows[i], cells[i]);
            // A 2.3 tag may keep a value where 2.3 has it and the reader does not convert
            // ("TXXX:MOOD" for the 2.4 mood frame).
            if (!value && tag.type == TagType::Id3v2 && rows[i].id3v23 != rows[i].id3v24)
                value = read(rows[i], cells_for(FieldColumn::Id3v23)[i]);
            add(i, std::move(value));
        }
    } else {
        for (const auto& simple : simple_tag_keys()) {
            if (simple.type != tag.type) continue;
            const auto row = field_index(simple.field);
            // Several simple keys may lead to one field. The first that gives a value marks the
            // row as present, and the others are skipped.
            if (!row || present[*row]) continue;
            Cell cell;
            cell.kind = Cell::Kind::Exact;
            cell.key = std::string(simple.key);
            add(*row, field_value(rows[*row], tag, cell));
        }
    }
    // The year from the date, where the tag has only a date (Vorbis DATE, RIFF ICRD).
    static const size_t year = *field_index("year"), date = *field_index("date");
    // Runs after both branches, so the date may also come from a tag read earlier into the same
    // result. A year of its own is kept.
    if (!present[year] && present[date]) {
        for (const auto& entry : out.fields)
            if (entry.row == date) {
                if (auto number = parse_year(entry.value->text)) {
                    FieldValue value;
                    value.number = *number;
                    add(year, std::move(value));
                }
                // Leaving the loop at once is necessary: add may have reallocated the fields, and
                // entry and the loop's iterators would no longer be valid.
                break;
            }
    }
    // Values are appended as they are found, so the order by row is restored here, and only when
    // something was added.
    if (out.fields.size() != before)
        std::stable_sort(out.fields.begin(), out.fields.end(), [](const FieldEntry& a, const FieldEntry& b) { return a.row < b.row; });
}

MetadataFields read_metadata_fields(const Tag& tag, bool picture_bytes) {
    MetadataFields out;
    out.picture_bytes = picture_bytes;
    add_fields_from(out, tag);
    read_tag_items(out, tag, picture_bytes);
    return out;
}

void read_tag_items(MetadataFields& out, const Tag& tag, bool picture_bytes) {
    // The native list is replaced while pictures are appended, so a second call on the same result
    // would keep the pictures of both tags.
    out.native = native_of(tag, picture_bytes);
    for (const auto& picture : tag.pictures) out.pictures.push_back(picture_record(picture, picture_bytes));
}

engine::Status apply_metadata_changes(const ChangesRecord& changes, Tag& tag) {
    // Set before any change is tried, so the tag counts as modified even when a later step fails.
    tag.modified = true;
    // Any requested version other than 3 is written as 2.4.
    if (tag.type == TagType::Id3v2) tag.write_version = changes.id3v2_version == 3 ? 3 : 4;
    const auto column = column_for(tag.type, 4);
    const auto rows = field_table();
    // A 2.3 tag rewritten as 2.4: its musicians go to their own list, and the frames
    // embedded in chapter frames take 2.4 headers.
    if (column && tag.type == TagType::Id3v2 && tag.version == 3 && tag.write_version == 4) {
        split_musicians(tag);
        engine::id3v2_recode_chapter_items(tag, 3, 4);
        // From here on the tag counts as 2.4, so write_cell does not split the musicians again.
        tag.version = 4;
    }
    if (column) {
        std::vector<std::string_view> written;
        for (const auto& entry : changes.fields) {
            const FieldRow& row = rows[entry.row];
            const std::string_view key = field_key(row, *column);
            // The year shares the date's item in some formats: a change naming both keeps the date.
            if (row.name == "year" && std::find(written.begin(), written.end(), key) != written.end()) continue;
            // Only entries already handled are known here, so the date has to come before the year
            // in the changes for the date to win.
            written.push_back(key);
            const Cell cell = resolve(key, tag.type);
            // Clearing a field the format cannot hold is accepted as nothing to do; only setting
            // one is an error.
            if (cell.kind == Cell::Kind::None && entry.value) return no_field(tag.type, row.name);
            write_cell(tag, row, cell, entry.value);
            // Whatever a 2.3 tag kept where 2.3 has the value goes as well.
            if (tag.type == TagType::Id3v2 && row.id3v23 != row.id3v24) {
                // Only a TXXX leftover is removed. Left in place, it would be read again through
                // the 2.3 column once the 2.4 item is cleared.
                const Cell old = resolve(row.id3v23, tag.type);
                if (old.kind == Cell::Kind::UserText) remove_cell(tag, old);
            }
        }
    }
    std::vector<std::string> seen;
    for (const auto& entry : changes.native) {
        // First means first among all the native changes, not just next to its neighbours, so
        // records of one key may be scattered through the list.
        const bool first = std::find(seen.begin(), seen.end(), entry.key) == seen.end();
        if (first) seen.push_back(entry.key);
        // The first failure ends the work, with the field changes and earlier records already in
        // the tag; nothing is rolled back.
        if (auto applied = apply_native(tag, entry, first); !applied) return applied;
    }
    // No list leaves the pictures alone, while an empty list removes them all.
    if (changes.pictures) {
        tag.pictures.clear();
        for (const auto& picture : *changes.pictures) tag.pictures.push_back(picture_of(picture));
    }
    return engine::ok();
}

}  // namespace melotag
