// The native key of each role in each format that can hold it: one table that the
// writers render from, the readers map back with, and the tag operations ask whether a
// format has a place for a role at all.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "tag.h"

namespace melotag::engine {

struct RoleKeys {
    ItemKey role;
    std::string_view id3v2, ape, vorbis, mp4, asf;  // empty: the format has no place for the role
    std::string_view matroska;                      // "level:NAME": the Tag's target level and the SimpleTag's name
};

// ID3v2 keys longer than four characters are TXXX descriptions; the MP4 key
// "----:com.apple.iTunes:NAME" is a freeform item with that mean and name. ASF's "Title",
// "Author" and "Description" live in its Content Description object, the others are
// attributes. Matroska's keys name the target level (50 the album, 30 the track, 60 the
// set of discs) and the SimpleTag.
inline constexpr std::array<RoleKeys, 13> role_keys = {{
    {ItemKey::Title, "TIT2", "Title", "TITLE", "\xC2\xA9nam", "Title", "30:TITLE"},
    {ItemKey::TrackArtist, "TPE1", "Artist", "ARTIST", "\xC2\xA9" "ART", "Author", "30:ARTIST"},
    {ItemKey::TrackArtists, "ARTISTS", "Artists", "ARTISTS", "----:com.apple.iTunes:ARTISTS", "WM/ARTISTS", "30:ARTISTS"},
    {ItemKey::AlbumTitle, "TALB", "Album", "ALBUM", "\xC2\xA9" "alb", "WM/AlbumTitle", "50:TITLE"},
    {ItemKey::Year, "", "Year", "YEAR", "", "", ""},
    {ItemKey::RecordingDate, "TDRC", "", "DATE", "\xC2\xA9" "day", "WM/Year", "50:DATE_RELEASED"},
    {ItemKey::Genre, "TCON", "Genre", "GENRE", "\xC2\xA9" "gen", "WM/Genre", "30:GENRE"},
    {ItemKey::TrackNumber, "TRCK", "Track", "TRACKNUMBER", "trkn", "WM/TrackNumber", "30:PART_NUMBER"},
    {ItemKey::TrackTotal, "TRCK", "Track", "TRACKTOTAL", "trkn", "TrackTotal", "50:TOTAL_PARTS"},
    {ItemKey::DiscNumber, "TPOS", "Disc", "DISCNUMBER", "disk", "WM/PartOfSet", "50:PART_NUMBER"},
    {ItemKey::DiscTotal, "TPOS", "Disc", "DISCTOTAL", "disk", "DiscTotal", "60:TOTAL_PARTS"},
    {ItemKey::AlbumArtist, "TPE2", "Album Artist", "ALBUMARTIST", "aART", "WM/AlbumArtist", "50:ARTIST"},
    {ItemKey::Comment, "COMM", "Comment", "COMMENT", "\xC2\xA9" "cmt", "Description", "30:COMMENT"},
}};

// The native key of `role` in the format of `type`; empty when it has no place there
// (and for ID3v1, RIFF INFO and AIFF text chunks, to which no role is ever added).
constexpr std::string_view native_key_for(ItemKey role, TagType type) {
    for (const auto& row : role_keys) {
        if (row.role != role) continue;
        switch (type) {
            case TagType::Id3v2: return row.id3v2;
            case TagType::Ape: return row.ape;
            case TagType::VorbisComment: return row.vorbis;
            case TagType::Mp4Ilst: return row.mp4;
            case TagType::Asf: return row.asf;
            case TagType::Matroska: return row.matroska;
            default: return {};
        }
    }
    return {};
}

}  // namespace melotag::engine
