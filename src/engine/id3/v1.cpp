#include "v1.h"

#include "engine/core/genres.h"
#include "engine/core/text_encoding.h"

namespace melotag::engine {

namespace {

struct Field {
    size_t offset, length;
    ItemKey key;
    std::string_view name;
};

constexpr Field text_fields[] = {
    {3, 30, ItemKey::Title, "TITLE"},
    {33, 30, ItemKey::TrackArtist, "ARTIST"},
    {63, 30, ItemKey::AlbumTitle, "ALBUM"},
    {93, 4, ItemKey::Year, "YEAR"},
    {97, 30, ItemKey::Comment, "COMMENT"},
};
constexpr size_t track_marker = 125, track_byte = 126, genre_byte = 127;
constexpr size_t v11_comment_length = 28;

// Fields are padded with NULs or spaces.
std::string field_text(ByteView block, size_t offset, size_t length) {
    ByteView f = block.subspan(offset, length);
    size_t end = 0;
    while (end < f.size() && f[end] != 0) ++end;
    while (end > 0 && f[end - 1] == ' ') --end;
    return latin1_to_utf8(f.first(end));
}

void add(Tag& tag, ItemKey key, std::string_view name, std::string text) {
    if (text.empty()) return;
    tag.items.push_back(make_text_item(key, std::string(name), std::move(text)));
}

}  // namespace

Tag parse_id3v1(ByteView block) {
    Tag tag(TagType::Id3v1);
    if (block.size() < id3v1_size) return tag;
    // Version 1.1 keeps the track number in the comment's last byte, after a NUL.
    const bool v11 = block[track_marker] == 0 && block[track_byte] != 0;
    tag.version = v11 ? 1 : 0;
    for (const auto& f : text_fields) {
        const size_t length = f.key == ItemKey::Comment && v11 ? v11_comment_length : f.length;
        add(tag, f.key, f.name, field_text(block, f.offset, length));
    }
    if (v11) add(tag, ItemKey::TrackNumber, "TRACK", std::to_string(block[track_byte]));
    if (auto genre = id3_genre_name(block[genre_byte])) add(tag, ItemKey::Genre, "GENRE", std::string(*genre));
    return tag;
}

}  // namespace melotag::engine
