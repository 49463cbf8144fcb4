/*
 * Reads RIFF INFO lists and AIFF text chunks into tag items. Both paths look the four-character id
 * up in a role table and build the item through text_item, which keeps the id as native key and
 * decodes the bytes with riff_text. An id without a role is thus still told apart by its native
 * key.
 */
#include "text_tags.h"

#include <algorithm>

#include "engine/core/text_encoding.h"

namespace melotag::engine {

namespace {

struct ChunkRole {
    std::string_view id;
    ItemKey role;
};

constexpr ChunkRole riff_info_roles[] = {
    {"INAM", ItemKey::Title},       {"IART", ItemKey::TrackArtist}, {"IPRD", ItemKey::AlbumTitle},
    {"ICMT", ItemKey::Comment},     {"IGNR", ItemKey::Genre},       {"ICRD", ItemKey::RecordingDate},
    {"ITRK", ItemKey::TrackNumber},
};

// This table also decides which chunks is_aiff_text_chunk accepts. "(c) " needs its row for that,
// although role_of would return Other without it.
constexpr ChunkRole aiff_text_roles[] = {
    {"NAME", ItemKey::Title}, {"AUTH", ItemKey::TrackArtist}, {"(c) ", ItemKey::Other}, {"ANNO", ItemKey::Comment},
};

template <size_t N>
ItemKey role_of(const ChunkRole (&table)[N], std::string_view id) {
    for (const auto& row : table) {
        if (row.id == id) return row.role;
    }
    return ItemKey::Other;
}

bool valid_utf8(ByteView b) {
    for (size_t i = 0; i < b.size();) {
        const uint8_t c = b[i];
        // The lead byte gives the sequence length, and 0 marks a byte that cannot lead. A Latin-1
        // text ending in 0xE9 asks for 3 bytes with 1 left, so it fails here and riff_text decodes
        // it as Latin-1.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || b.size() - i < n) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

Item text_item(ItemKey role, std::string_view id, ByteView data) {
    Item item;
    item.key = role;
    item.native_key = std::string(id);
    item.text = riff_text(data);
    return item;
}

constexpr size_t sub_header_size = 8;

}  // namespace

std::string riff_text(ByteView data) {
    const auto nul = std::find(data.begin(), data.end(), uint8_t(0));
    const ByteView text = data.first(size_t(nul - data.begin()));
    return valid_utf8(text) ? to_string(text) : latin1_to_utf8(text);
}

Tag parse_riff_info(ByteView list) {
    Tag tag(TagType::RiffInfo);
    // Past this check the list has at least 4 bytes, so the first subtraction in the loop cannot
    // wrap.
    if (!has_at(list, 0, "INFO")) return tag;
    size_t at = 4;
    // A damaged entry ends the list: what came before it is still read.
    while (list.size() - at >= sub_header_size) {
        const std::string id = to_string(list.subspan(at, 4));
        const size_t size = le32(list.data() + at + 4);
        at += sub_header_size;
        if (size > list.size() - at) break;
        tag.items.push_back(text_item(role_of(riff_info_roles, id), id, list.subspan(at, size)));
        at += size + (size & 1);
        // An odd-sized last entry without its pad byte puts the position one past the end. The
        // entry is already stored, and stopping here keeps the remaining size from wrapping.
        if (at > list.size()) break;
    }
    return tag;
}

bool is_aiff_text_chunk(std::string_view id) {
    return std::any_of(std::begin(aiff_text_roles), std::end(aiff_text_roles),
                       [&](const ChunkRole& row) { return row.id == id; });
}

// A repeated chunk adds another item, so two ANNO chunks give two comments.
void add_aiff_text(Tag& tag, std::string_view id, ByteView data) {
    tag.items.push_back(text_item(role_of(aiff_text_roles, id), id, data));
}

}  // namespace melotag::engine
