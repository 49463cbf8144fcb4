#include "items.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <variant>

#include "engine/core/image_header.h"
#include "engine/core/role_keys.h"
#include "engine/core/genres.h"

namespace melotag::engine::mp4 {

namespace {

constexpr uint32_t data_implicit = 0;
constexpr uint32_t data_utf8 = 1;
constexpr uint32_t data_be_integer = 21;

struct CoverFormat {
    uint32_t data_type;
    std::string_view mime;
};
constexpr CoverFormat cover_formats[] = {
    {13, "image/jpeg"}, {14, "image/png"}, {27, "image/bmp"}, {12, "image/gif"},
};

// A number pair holds two zero bytes, the number and the total as 16-bit values, and
// in "trkn" two more zero bytes.
struct PairAtom {
    ItemKey number, total;
    size_t payload_size;
};
constexpr PairAtom pair_atoms[] = {
    {ItemKey::TrackNumber, ItemKey::TrackTotal, 8},
    {ItemKey::DiscNumber, ItemKey::DiscTotal, 6},
};
constexpr size_t pair_payload_minimum = 6;

constexpr std::string_view freeform_prefix = "----:";

// Items whose value is an integer of a fixed width (data type 21); the tag operations
// give their values as decimal texts.
struct IntegerAtom {
    std::string_view key;
    size_t width;
};
constexpr IntegerAtom integer_atoms[] = {
    {"tmpo", 2}, {"cpil", 1}, {"pgap", 1}, {"pcst", 1}, {"hdvd", 1}, {"stik", 1}, {"rtng", 1}, {"shwm", 1},
    {"\xC2\xA9mvi", 2}, {"\xC2\xA9mvc", 2}, {"tvsn", 4}, {"tves", 4},
};

const IntegerAtom* integer_atom_for(std::string_view key) {
    for (const auto& atom : integer_atoms)
        if (atom.key == key) return &atom;
    return nullptr;
}

// A big-endian signed integer of 1, 2, 4 or 8 bytes, in decimal.
std::optional<std::string> integer_text(ByteView payload) {
    const size_t n = payload.size();
    if (n != 1 && n != 2 && n != 4 && n != 8) return std::nullopt;
    uint64_t value = 0;
    for (uint8_t b : payload) value = value << 8 | b;
    if (n < 8 && (payload[0] & 0x80)) value |= ~uint64_t(0) << (8 * n);  // sign-extend
    return std::to_string(int64_t(value));
}

const PairAtom* pair_atom_for(std::string_view key) {
    for (const auto& pair : pair_atoms)
        if (native_key_for(pair.number, TagType::Mp4Ilst) == key) return &pair;
    return nullptr;
}

// The text role whose MP4 key is `key`; Other when there is none.
ItemKey text_role_for(std::string_view key) {
    if (pair_atom_for(key)) return ItemKey::Other;
    for (const auto& row : role_keys)
        if (!row.mp4.empty() && row.mp4 == key) return row.role;
    return ItemKey::Other;
}

// Atom names are Latin-1 (the copyright sign is 0xA9); item keys are UTF-8.
std::string name_text(FourCC type) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = uint8_t(type >> shift);
        if (c < 0x80) {
            text.push_back(char(c));
        } else {
            text.push_back(char(0xC0 | c >> 6));
            text.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

std::optional<FourCC> name_code(std::string_view key) {
    FourCC code = 0;
    int count = 0;
    for (size_t i = 0; i < key.size(); ++i, ++count) {
        auto c = uint8_t(key[i]);
        if (c >= 0x80) {
            // Only two-byte sequences for U+0080..U+00FF fit in one Latin-1 byte.
            if ((c & 0xFE) != 0xC2 || i + 1 >= key.size() || (uint8_t(key[i + 1]) & 0xC0) != 0x80) return std::nullopt;
            c = uint8_t((c & 0x03) << 6 | (uint8_t(key[++i]) & 0x3F));
        }
        if (count == 4) return std::nullopt;
        code = code << 8 | c;
    }
    if (count != 4) return std::nullopt;
    return code;
}

std::string mime_for_data_type(uint32_t data_type, ByteView bytes) {
    for (const auto& format : cover_formats)
        if (format.data_type == data_type) return std::string(format.mime);
    const char* sniffed = sniff_image_mime(bytes);
    return sniffed ? sniffed : "";
}

std::optional<uint32_t> data_type_for_mime(std::string_view mime) {
    std::string lower(mime);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower == "image/jpg") lower = "image/jpeg";
    for (const auto& format : cover_formats)
        if (format.mime == lower) return format.data_type;
    return std::nullopt;
}

struct DataAtom {
    uint32_t type = 0;
    ByteVec payload;
};

// The children of an item atom that the engine models.
struct ItemParts {
    std::optional<std::string> mean, name;
    std::vector<DataAtom> data;
    bool unreadable = false;  // a data, mean or name atom too short for its fields
};

Result<ItemParts> read_parts(ByteSource& space, const Atom& item) {
    ItemParts parts;
    AtomWalker walker(space, item);
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) return parts;
        const Atom& child = **next;
        const bool is_data = child.type == fourcc("data");
        const bool is_mean = child.type == fourcc("mean");
        const bool is_name = child.type == fourcc("name");
        if (!is_data && !is_mean && !is_name) continue;
        // data: type and locale before the value; mean and name: version and flags.
        const uint64_t fields = is_data ? 8 : 4;
        if (child.body_size() < fields) {
            parts.unreadable = true;
            continue;
        }
        auto value = space.read_vec(child.body() + fields, child.body_size() - fields);
        if (!value) return value.error();
        if (is_data) {
            uint8_t type[4];
            if (auto status = space.read(child.body(), type); !status) return status.error();
            parts.data.push_back({be32(type), std::move(*value)});
        } else {
            (is_mean ? parts.mean : parts.name) = to_string(*value);
        }
    }
}

Status add_pictures(const ItemParts& parts, Tag& tag) {
    for (const auto& data : parts.data) {
        Picture picture;
        // Covers carry no picture type: the first one stands as the front cover.
        picture.type = tag.pictures.empty() ? 3 : 0;
        picture.mime = mime_for_data_type(data.type, data.payload);
        picture.stored_format = data.type;
        picture.data = data.payload;
        tag.pictures.push_back(std::move(picture));
    }
    return ok();
}

// False when the atom is not a number pair the engine reads.
bool add_pair(const PairAtom& pair, const std::string& key, const ItemParts& parts, Tag& tag) {
    if (parts.data.size() != 1) return false;
    const DataAtom& data = parts.data.front();
    if ((data.type != data_implicit && data.type != data_be_integer) || data.payload.size() < pair_payload_minimum)
        return false;
    const uint16_t values[] = {be16(data.payload.data() + 2), be16(data.payload.data() + 4)};
    const ItemKey roles[] = {pair.number, pair.total};
    for (int i = 0; i < 2; ++i) {
        if (values[i] == 0) continue;  // zero stands for a missing part
        tag.items.push_back(make_text_item(roles[i], key, std::to_string(values[i])));
    }
    return true;
}

bool add_texts(ItemKey role, const std::string& key, const ItemParts& parts, Tag& tag) {
    for (const auto& data : parts.data)
        if (data.type != data_utf8) return false;
    for (const auto& data : parts.data) {
        tag.items.push_back(make_text_item(role, key, to_string(data.payload)));
    }
    return true;
}

// "gnre": an ID3v1 genre index plus one, as a 16-bit integer. The genre item keeps the
// whole atom, so that it goes back as it was unless the genre is written. The data type is
// not looked at: some writers give the index a type of their own (18, say).
constexpr std::string_view genre_index_key = "gnre";

bool add_genre_index(const ItemParts& parts, ByteVec atom_bytes, Tag& tag) {
    if (parts.data.size() != 1) return false;
    const DataAtom& data = parts.data.front();
    if (data.payload.size() != 2) return false;
    const unsigned index = be16(data.payload.data());
    const auto name = index > 0 ? id3_genre_name(index - 1) : std::nullopt;
    if (!name) return false;
    Item item = make_text_item(ItemKey::Genre, std::string(genre_index_key), std::string(*name));
    item.binary = std::move(atom_bytes);
    tag.items.push_back(std::move(item));
    return true;
}

bool is_genre_index(const Item& item) { return item.native_key == genre_index_key; }

Status read_item(ByteSource& space, const Atom& atom, Tag& tag) {
    std::string key = name_text(atom.type);
    auto keep_whole = [&]() -> Status {
        auto bytes = space.read_vec(atom.offset, atom.size);
        if (!bytes) return bytes.error();
        tag.items.push_back(make_binary_item(key, std::move(*bytes)));
        return ok();
    };
    if (key == genre_index_key) {
        auto parts = read_parts(space, atom);
        if (!parts) return parts.error();
        auto bytes = space.read_vec(atom.offset, atom.size);
        if (!bytes) return bytes.error();
        if (!parts->unreadable && add_genre_index(*parts, *bytes, tag)) return ok();
        tag.items.push_back(make_binary_item(key, std::move(*bytes)));
        return ok();
    }
    const bool freeform = atom.type == fourcc("----");
    const bool cover = atom.type == fourcc("covr");
    const PairAtom* pair = pair_atom_for(key);
    if (!freeform && !cover && !pair && text_role_for(key) == ItemKey::Other) return keep_whole();

    auto parts = read_parts(space, atom);
    if (!parts) return parts.error();
    if (freeform && parts->mean && parts->name) key = std::string(freeform_prefix) + *parts->mean + ":" + *parts->name;
    if (parts->unreadable || parts->data.empty()) return keep_whole();
    if (cover) return add_pictures(*parts, tag);
    if (pair) return add_pair(*pair, key, *parts, tag) ? ok() : keep_whole();
    const ItemKey role = text_role_for(key);
    if (role == ItemKey::Other || !add_texts(role, key, *parts, tag)) return keep_whole();
    return ok();
}

// ---- rendering ----

void put_data_atom(ByteVec& out, uint32_t type, ByteView payload) {
    put_atom_header(out, fourcc("data"), 16 + payload.size());
    put_be32(out, type);
    put_be32(out, 0);  // locale
    append(out, payload);
}

void put_full_box_text(ByteVec& out, FourCC type, std::string_view text) {
    put_atom_header(out, type, 12 + text.size());
    put_be32(out, 0);
    append(out, text);
}

// A pair part as the tag operations give it (decimal); numbers past 16 bits saturate
// and anything else counts as missing.
uint16_t pair_part(const Item* item) {
    if (!item) return 0;
    std::string_view text = item->text;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = std::min<uint32_t>(value * 10 + uint32_t(c - '0'), 0xFFFF);
    }
    return uint16_t(value);
}

// The items of one rendered atom: same key, in tag order.
struct Group {
    std::string key;
    std::vector<const Item*> items;
};

Status render_group(ByteVec& out, const Group& group) {
    ByteVec body;
    FourCC code = 0;
    if (const PairAtom* pair = pair_atom_for(group.key)) {
        const Item* number = nullptr;
        const Item* total = nullptr;
        for (const Item* item : group.items) {
            if (item->key == pair->number && !number) number = item;
            if (item->key == pair->total && !total) total = item;
        }
        ByteVec payload;
        put_be16(payload, 0);
        put_be16(payload, pair_part(number));
        put_be16(payload, pair_part(total));
        payload.resize(pair->payload_size, 0);
        put_data_atom(body, data_implicit, payload);
        code = *name_code(group.key);
    } else {
        if (group.key.starts_with(freeform_prefix)) {
            const std::string_view rest = std::string_view(group.key).substr(freeform_prefix.size());
            const size_t colon = rest.find(':');
            if (colon == std::string_view::npos) return write_error("Mp4: Attempted to write an item with an invalid key");
            put_full_box_text(body, fourcc("mean"), rest.substr(0, colon));
            put_full_box_text(body, fourcc("name"), rest.substr(colon + 1));
            code = fourcc("----");
        } else if (auto named = name_code(group.key)) {
            code = *named;
        } else {
            return write_error("Mp4: Attempted to write an item with an invalid key");
        }
        const IntegerAtom* integer = integer_atom_for(group.key);
        for (const Item* item : group.items) {
            if (integer) {
                ByteVec payload;
                const int64_t value = std::strtoll(item->text.c_str(), nullptr, 10);
                for (size_t i = integer->width; i-- > 0;) payload.push_back(uint8_t(uint64_t(value) >> (8 * i)));
                put_data_atom(body, data_be_integer, payload);
            } else {
                put_data_atom(body, data_utf8, ByteView(reinterpret_cast<const uint8_t*>(item->text.data()), item->text.size()));
            }
        }
    }
    put_atom(out, code, body);
    return ok();
}

Status render_covers(ByteVec& out, const std::vector<Picture>& pictures) {
    ByteVec body;
    for (const auto& picture : pictures) {
        // A cover kept from the file goes back with its own data type, whatever its bytes.
        auto type = picture.stored_format ? picture.stored_format : data_type_for_mime(picture.mime);
        if (!type) return write_error("Mp4: Attempted to write an unsupported picture format");
        put_data_atom(body, *type, picture.data);
    }
    put_atom(out, fourcc("covr"), body);
    return ok();
}

bool is_whole_atom_bytes(const ByteVec& b) {
    if (b.size() < 8) return false;
    const uint32_t size32 = be32(b.data());
    if (size32 == 1) return b.size() >= 16 && be64(b.data() + 8) == b.size();
    return size32 == b.size();
}

// An item kept from the file: its own atom, when the bytes still hold one whole atom.
bool is_whole_atom(const Item& item) { return item.key == ItemKey::Other && is_whole_atom_bytes(item.binary); }

}  // namespace

std::optional<ItemContent> item_content(const Item& item) {
    if (item.kind != ValueKind::Binary) return std::nullopt;
    MemorySource space(item.binary);
    AtomWalker top(space, 0, item.binary.size());
    auto atom = top.next();
    if (!atom || !*atom) return std::nullopt;
    auto parts = read_parts(space, **atom);
    if (!parts || parts->unreadable || parts->data.empty()) return std::nullopt;
    ItemContent content;
    const bool integer = integer_atom_for(item.native_key) != nullptr;
    bool texts = true;
    for (auto& data : parts->data) {
        if (texts) {
            if (data.type == data_utf8) content.texts.push_back(to_string(data.payload));
            else if (data.type == data_be_integer || (integer && data.type == data_implicit)) {
                auto text = integer_text(data.payload);
                if (text) content.texts.push_back(std::move(*text));
                else texts = false;
            } else {
                texts = false;
            }
        }
        content.data.push_back(std::move(data.payload));
    }
    if (!texts) content.texts.clear();
    return content;
}

std::optional<ByteVec> binary_item_atom(std::string_view key, ByteView data) {
    ByteVec body;
    FourCC code = 0;
    if (key.starts_with(freeform_prefix)) {
        const std::string_view rest = key.substr(freeform_prefix.size());
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        put_full_box_text(body, fourcc("mean"), rest.substr(0, colon));
        put_full_box_text(body, fourcc("name"), rest.substr(colon + 1));
        code = fourcc("----");
    } else if (auto named = name_code(key)) {
        code = *named;
    } else {
        return std::nullopt;
    }
    put_data_atom(body, data_implicit, data);
    ByteVec atom;
    put_atom(atom, code, body);
    return atom;
}

Result<Tag> parse_item_list(ByteSource& space, const Atom& ilst) {
    Tag tag(TagType::Mp4Ilst);
    AtomWalker walker(space, ilst);
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) break;
        if (auto status = read_item(space, **next, tag); !status) return status.error();
    }
    // A genre by name wins: the index then stays an item of its own, kept as it is.
    const bool named_genre = std::any_of(tag.items.begin(), tag.items.end(), [](const Item& item) {
        return item.key == ItemKey::Genre && !is_genre_index(item);
    });
    if (named_genre)
        for (Item& item : tag.items)
            if (is_genre_index(item) && item.key == ItemKey::Genre) item = make_binary_item(item.native_key, std::move(item.binary));
    return tag;
}

Result<ByteVec> render_item_list(const Tag& tag) {
    // Items sharing a key become one atom, at the place of the first of them.
    std::vector<std::variant<const Item*, size_t>> order;  // a kept atom, or a group index
    std::vector<Group> groups;
    std::map<std::string, size_t, std::less<>> group_of_key;
    // A genre just written goes to "\xA9gen" alone: an index beside it would be a second genre.
    const bool genre_written = std::any_of(tag.items.begin(), tag.items.end(), [](const Item& item) {
        return item.key == ItemKey::Genre && item.native_key.empty();
    });
    for (const Item& item : tag.items) {
        if (is_genre_index(item)) {
            if (!genre_written && is_whole_atom_bytes(item.binary)) order.emplace_back(&item);
            continue;
        }
        if (is_whole_atom(item)) {
            order.emplace_back(&item);
            continue;
        }
        std::string key = item.native_key.empty() ? std::string(native_key_for(item.key, TagType::Mp4Ilst)) : item.native_key;
        if (key.empty()) continue;  // the role has no place in MP4
        auto [at, added] = group_of_key.try_emplace(key, groups.size());
        if (added) {
            groups.push_back({std::move(key), {}});
            order.emplace_back(at->second);
        }
        groups[at->second].items.push_back(&item);
    }

    ByteVec body;
    for (const auto& entry : order) {
        if (const auto* kept = std::get_if<const Item*>(&entry)) {
            append(body, (*kept)->binary);
        } else if (auto status = render_group(body, groups[std::get<size_t>(entry)]); !status) {
            return status.error();
        }
    }
    if (!tag.pictures.empty())
        if (auto status = render_covers(body, tag.pictures); !status) return status.error();
    if (body.empty()) return ByteVec();
    ByteVec ilst;
    put_atom(ilst, fourcc("ilst"), body);
    return ilst;
}

}  // namespace melotag::engine::mp4
