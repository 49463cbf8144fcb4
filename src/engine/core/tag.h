// The generic tag model: what every tag format is parsed into and rendered from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "chapters.h"
#include "picture.h"

namespace melotag::engine {

enum class TagType : uint8_t { Ape, Id3v1, Id3v2, Mp4Ilst, VorbisComment, RiffInfo, AiffText, Asf, Matroska };

// The roles the tag operations use. Items of any other meaning stay `Other` and are
// identified by their native key.
enum class ItemKey : uint8_t {
    Other,
    Title,
    TrackArtist,
    TrackArtists,
    AlbumTitle,
    Year,
    RecordingDate,
    Genre,
    TrackNumber,
    TrackTotal,
    DiscNumber,
    DiscTotal,
    AlbumArtist,
    Comment,
};

enum class ValueKind : uint8_t { Text, Locator, Binary };

struct Item {
    ItemKey key = ItemKey::Other;
    // The format's own key (frame identifier, field name, atom name). For a role item it
    // is empty when the item was made by the tag operations; the writer then takes the
    // format's key for the role.
    std::string native_key;
    ValueKind kind = ValueKind::Text;
    std::string text;  // Text and Locator values, UTF-8
    ByteVec binary;    // Binary values; for items the engine does not model, the format's own bytes
    std::string description;
    std::string language = "XXX";
    uint32_t flags = 0;  // format-specific (APE item flags, ID3v2 frame flags)

    bool operator==(const Item&) const = default;
};

// An item as a reader makes it: its role, the key as the file spells it, its text.
inline Item make_text_item(ItemKey key, std::string native_key, std::string text, uint32_t flags = 0) {
    Item item;
    item.key = key;
    item.native_key = std::move(native_key);
    item.text = std::move(text);
    item.flags = flags;
    return item;
}

// An item the engine does not model, kept as the format's own bytes.
inline Item make_binary_item(std::string native_key, ByteVec bytes, uint32_t flags = 0) {
    Item item;
    item.native_key = std::move(native_key);
    item.kind = ValueKind::Binary;
    item.binary = std::move(bytes);
    item.flags = flags;
    return item;
}

struct Tag {
    TagType type = TagType::Id3v2;
    std::vector<Item> items;
    std::vector<Picture> pictures;
    std::string vendor;      // Vorbis Comment vendor string
    uint8_t version = 0;     // the format version read (ID3v2 major version, APE 1 or 2)
    uint8_t write_version = 4;  // the ID3v2 major version a save renders: 4, or 3 when asked for
    // Only changed tags are written back: an untouched tag keeps its bytes exactly.
    bool modified = false;
    // Chapters for a container that keeps them beside its tag (MP4, Matroska), handed to
    // that container's writer with the tag; absent, its chapters stay byte for byte. Tag
    // formats that hold chapters as frames or fields (ID3v2, Vorbis Comment) get them as
    // items instead and never see this.
    std::optional<ChapterChange> chapters;

    explicit Tag(TagType t = TagType::Id3v2) : type(t) {}
};

}  // namespace melotag::engine
