/*
 * Holds the constant tables that tie a field's name to the key it has in each tag format, and the
 * small lookups over them. column_for turns a tag type into a column, field_index turns a name
 * into a row number, and field_key reads the cell where the two meet. Tag types without a column
 * (ID3v1, RIFF INFO and AIFF text) have their keys in a separate flat list, matched by tag type
 * and field name. Nothing here changes at run time or is copied out: the functions return views of
 * static data, enum values or row numbers.
 */
#include "field_table.h"

#include <array>

namespace melotag {

namespace {

using K = FieldKind;

// These three are macros because only adjacent string literals join at compile time, which the
// constexpr table needs. The trailing space belongs to the key: `MB "Album Id"` becomes
// "TXXX:MusicBrainz Album Id", and without the space the description would no longer match the one
// in files.
#define MB "TXXX:MusicBrainz "
// Leads the freeform MP4 items, whose name follows the last colon: `ITUNES "MOOD"` gives
// "----:com.apple.iTunes:MOOD". Rows with a plain four-character atom, such as "aART" or "trkn",
// do not use it.
#define ITUNES "----:com.apple.iTunes:"
// Keep this a literal of its own. Written in one piece, "\xA9alb" would take the `a` as a further
// hex digit, and "ART", "day" and "cmt" would suffer the same; separate literals have their
// escapes read before they are joined. The sign is spelt in UTF-8, so it takes two bytes and `C
// "nam"` is five bytes long, although an atom's name in a file has four.
#define C "\xC2\xA9"  // the copyright sign that leads many MP4 atom names

// The mapping the MusicBrainz tagger documents; where it has no item for a format, the
// name its other columns use. It has no Matroska column: those keys are the SimpleTag
// names of the Matroska tagging list, at the album (50) or track (30) level.
constexpr std::array<FieldRow, 69> rows = {{
    // name                       kind        ID3v2.4                 ID3v2.3                 APE                  Vorbis Comment        MP4   ASF   Matroska
    {"title",                     K::Text,    "TIT2",                 "TIT2",                 "Title",             "TITLE",              C "nam", "Title", "30:TITLE"},
    {"subtitle",                  K::Text,    "TIT3",                 "TIT3",                 "Subtitle",          "SUBTITLE",           ITUNES "SUBTITLE", "WM/SubTitle", "30:SUBTITLE"},
    {"artist",                    K::Text,    "TPE1",                 "TPE1",                 "Artist",            "ARTIST",             C "ART", "Author", "30:ARTIST"},
    {"artists",                   K::List,    "TXXX:ARTISTS",         "TXXX:ARTISTS",         "Artists",           "ARTISTS",            ITUNES "ARTISTS", "WM/ARTISTS", "30:ARTISTS"},
    {"artistSort",                K::Text,    "TSOP",                 "TSOP",                 "ArtistSort",        "ARTISTSORT",         "soar", "WM/ArtistSortOrder", ""},
    {"album",                     K::Text,    "TALB",                 "TALB",                 "Album",             "ALBUM",              C "alb", "WM/AlbumTitle", "50:TITLE"},
    {"albumSort",                 K::Text,    "TSOA",                 "TSOA",                 "AlbumSort",         "ALBUMSORT",          "soal", "WM/AlbumSortOrder", ""},
    {"albumArtists",              K::List,    "TPE2",                 "TPE2",                 "Album Artist",      "ALBUMARTIST",        "aART", "WM/AlbumArtist", "50:ARTIST"},
    {"albumArtistSort",           K::Text,    "TSO2",                 "TSO2",                 "AlbumArtistSort",   "ALBUMARTISTSORT",    "soaa", "WM/AlbumArtistSortOrder", ""},
    {"titleSort",                 K::Text,    "TSOT",                 "TSOT",                 "TitleSort",         "TITLESORT",          "sonm", "WM/TitleSortOrder", ""},
    {"composers",                 K::List,    "TCOM",                 "TCOM",                 "Composer",          "COMPOSER",           C "wrt", "WM/Composer", "30:COMPOSER"},
    {"composerSort",              K::Text,    "TSOC",                 "TSOC",                 "ComposerSort",      "COMPOSERSORT",       "soco", "WM/ComposerSortOrder", ""},
    {"lyricists",                 K::List,    "TEXT",                 "TEXT",                 "Lyricist",          "LYRICIST",           ITUNES "LYRICIST", "WM/Writer", "30:LYRICIST"},
    {"conductor",                 K::List,    "TPE3",                 "TPE3",                 "Conductor",         "CONDUCTOR",          ITUNES "CONDUCTOR", "WM/Conductor", "30:CONDUCTOR"},
    {"remixer",                   K::List,    "TPE4",                 "TPE4",                 "MixArtist",         "REMIXER",            ITUNES "REMIXER", "WM/ModifiedBy", "30:REMIXED_BY"},
    {"arranger",                  K::List,    "TIPL:arranger",        "IPLS:arranger",        "Arranger",          "ARRANGER",           ITUNES "ARRANGER", "", "30:ARRANGER"},
    {"producer",                  K::List,    "TIPL:producer",        "IPLS:producer",        "Producer",          "PRODUCER",           ITUNES "PRODUCER", "WM/Producer", "30:PRODUCER"},
    {"engineer",                  K::List,    "TIPL:engineer",        "IPLS:engineer",        "Engineer",          "ENGINEER",           ITUNES "ENGINEER", "", ""},
    {"mixer",                     K::List,    "TIPL:mix",             "IPLS:mix",             "Mixer",             "MIXER",              ITUNES "MIXER", "", "30:MIXED_BY"},
    {"djMixer",                   K::List,    "TIPL:DJ-mix",          "IPLS:DJ-mix",          "DJMixer",           "DJMIXER",            ITUNES "DJMIXER", "", ""},
    // "Name (instrument)", as Vorbis and APE keep them; ID3v2 lists the musicians by instrument.
    {"performers",                K::List,    "TMCL",                 "IPLS",                 "Performer",         "PERFORMER",          "", "", ""},
    {"date",                      K::Text,    "TDRC",                 "TYER+TDAT+TIME",       "Year",              "DATE",               C "day", "WM/Year", "50:DATE_RELEASED"},
    {"originalDate",              K::Text,    "TDOR",                 "TORY",                 "OriginalDate",      "ORIGINALDATE",       ITUNES "ORIGINALDATE", "WM/OriginalReleaseTime", ""},
    // Where the year shares the date's item, a change that sets both writes the date.
    {"year",                      K::Number,  "TDRC",                 "TYER",                 "Year",              "YEAR",               C "day", "WM/Year", "50:DATE_RELEASED"},
    {"genres",                    K::List,    "TCON",                 "TCON",                 "Genre",             "GENRE",              C "gen", "WM/Genre", "30:GENRE"},
    {"grouping",                  K::Text,    "TIT1",                 "TIT1",                 "Grouping",          "GROUPING",           C "grp", "WM/ContentGroupDescription", ""},
    {"work",                      K::Text,    "TXXX:WORK",            "TXXX:WORK",            "Work",              "WORK",               C "wrk", "WM/Work", ""},
    {"movement",                  K::Text,    "MVNM",                 "MVNM",                 "MovementName",      "MOVEMENTNAME",       C "mvn", "", ""},
    {"movementNumber",            K::Number,  "MVIN#1",               "MVIN#1",               "Movement",          "MOVEMENT",           C "mvi", "", ""},
    {"movementTotal",             K::Number,  "MVIN#2",               "MVIN#2",               "MovementTotal",     "MOVEMENTTOTAL",      C "mvc", "", ""},
    {"track",                     K::Pair,    "TRCK",                 "TRCK",                 "Track",             "TRACKNUMBER",        "trkn", "WM/TrackNumber", "30:PART_NUMBER"},
    {"disc",                      K::Pair,    "TPOS",                 "TPOS",                 "Disc",              "DISCNUMBER",         "disk", "WM/PartOfSet", "50:PART_NUMBER"},
    {"discSubtitle",              K::Text,    "TSST",                 "TSST",                 "DiscSubtitle",      "DISCSUBTITLE",       ITUNES "DISCSUBTITLE", "WM/SetSubTitle", ""},
    {"comment",                   K::Text,    "COMM",                 "COMM",                 "Comment",           "COMMENT",            C "cmt", "Description", "30:COMMENT"},
    {"lyrics",                    K::Text,    "USLT",                 "USLT",                 "Lyrics",            "LYRICS",             C "lyr", "WM/Lyrics", "30:LYRICS"},
    {"bpm",                       K::Number,  "TBPM",                 "TBPM",                 "BPM",               "BPM",                "tmpo", "WM/BeatsPerMinute", "30:BPM"},
    {"key",                       K::Text,    "TKEY",                 "TKEY",                 "Key",               "KEY",                ITUNES "initialkey", "WM/InitialKey", "30:INITIAL_KEY"},
    {"mood",                      K::Text,    "TMOO",                 "TXXX:MOOD",            "Mood",              "MOOD",               ITUNES "MOOD", "WM/Mood", "30:MOOD"},
    {"compilation",               K::Boolean, "TCMP",                 "TCMP",                 "Compilation",       "COMPILATION",        "cpil", "WM/IsCompilation", ""},
    {"label",                     K::List,    "TPUB",                 "TPUB",                 "Label",             "LABEL",              ITUNES "LABEL", "WM/Publisher", "50:LABEL"},
    {"catalogNumber",             K::List,    "TXXX:CATALOGNUMBER",   "TXXX:CATALOGNUMBER",   "CatalogNumber",     "CATALOGNUMBER",      ITUNES "CATALOGNUMBER", "WM/CatalogNo", "50:CATALOG_NUMBER"},
    {"barcode",                   K::List,    "TXXX:BARCODE",         "TXXX:BARCODE",         "Barcode",           "BARCODE",            ITUNES "BARCODE", "WM/Barcode", "50:BARCODE"},
    {"isrc",                      K::List,    "TSRC",                 "TSRC",                 "ISRC",              "ISRC",               ITUNES "ISRC", "WM/ISRC", "30:ISRC"},
    {"copyright",                 K::Text,    "TCOP",                 "TCOP",                 "Copyright",         "COPYRIGHT",          "cprt", "Copyright", "50:COPYRIGHT"},
    {"encodedBy",                 K::Text,    "TENC",                 "TENC",                 "EncodedBy",         "ENCODEDBY",          C "too", "WM/EncodedBy", "30:ENCODED_BY"},
    {"encoder",                   K::Text,    "TSSE",                 "TSSE",                 "EncoderSettings",   "ENCODERSETTINGS",    "", "WM/EncodingSettings", "30:ENCODER_SETTINGS"},
    {"language",                  K::List,    "TLAN",                 "TLAN",                 "Language",          "LANGUAGE",           ITUNES "LANGUAGE", "WM/Language", ""},
    {"media",                     K::List,    "TMED",                 "TMED",                 "Media",             "MEDIA",              ITUNES "MEDIA", "WM/Media", "50:ORIGINAL_MEDIA_TYPE"},
    {"releaseCountry",            K::Text,    MB "Album Release Country", MB "Album Release Country", "ReleaseCountry", "RELEASECOUNTRY", ITUNES "MusicBrainz Album Release Country", "MusicBrainz/Album Release Country", ""},
    {"releaseStatus",             K::Text,    MB "Album Status",      MB "Album Status",      "MUSICBRAINZ_ALBUMSTATUS", "RELEASESTATUS", ITUNES "MusicBrainz Album Status", "MusicBrainz/Album Status", ""},
    {"releaseType",               K::List,    MB "Album Type",        MB "Album Type",        "MUSICBRAINZ_ALBUMTYPE", "RELEASETYPE",   ITUNES "MusicBrainz Album Type", "MusicBrainz/Album Type", ""},
    {"script",                    K::List,    "TXXX:SCRIPT",          "TXXX:SCRIPT",          "Script",            "SCRIPT",             ITUNES "SCRIPT", "WM/Script", ""},
    {"musicbrainz.recordingId",   K::Text,    "UFID:http://musicbrainz.org", "UFID:http://musicbrainz.org", "MUSICBRAINZ_TRACKID", "MUSICBRAINZ_TRACKID", ITUNES "MusicBrainz Track Id", "MusicBrainz/Track Id", "30:MUSICBRAINZ_TRACKID"},
    {"musicbrainz.trackId",       K::Text,    MB "Release Track Id",  MB "Release Track Id",  "MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_RELEASETRACKID", ITUNES "MusicBrainz Release Track Id", "MusicBrainz/Release Track Id", "30:MUSICBRAINZ_RELEASETRACKID"},
    {"musicbrainz.albumId",       K::Text,    MB "Album Id",          MB "Album Id",          "MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_ALBUMID", ITUNES "MusicBrainz Album Id", "MusicBrainz/Album Id", "50:MUSICBRAINZ_ALBUMID"},
    {"musicbrainz.artistIds",     K::List,    MB "Artist Id",         MB "Artist Id",         "MUSICBRAINZ_ARTISTID", "MUSICBRAINZ_ARTISTID", ITUNES "MusicBrainz Artist Id", "MusicBrainz/Artist Id", "30:MUSICBRAINZ_ARTISTID"},
    {"musicbrainz.albumArtistIds", K::List,   MB "Album Artist Id",   MB "Album Artist Id",   "MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_ALBUMARTISTID", ITUNES "MusicBrainz Album Artist Id", "MusicBrainz/Album Artist Id", "50:MUSICBRAINZ_ALBUMARTISTID"},
    {"musicbrainz.releaseGroupId", K::Text,   MB "Release Group Id",  MB "Release Group Id",  "MUSICBRAINZ_RELEASEGROUPID", "MUSICBRAINZ_RELEASEGROUPID", ITUNES "MusicBrainz Release Group Id", "MusicBrainz/Release Group Id", "50:MUSICBRAINZ_RELEASEGROUPID"},
    {"musicbrainz.workId",        K::Text,    MB "Work Id",           MB "Work Id",           "MUSICBRAINZ_WORKID", "MUSICBRAINZ_WORKID", ITUNES "MusicBrainz Work Id", "MusicBrainz/Work Id", "30:MUSICBRAINZ_WORKID"},
    {"musicbrainz.discId",        K::Text,    MB "Disc Id",           MB "Disc Id",           "MUSICBRAINZ_DISCID", "MUSICBRAINZ_DISCID", ITUNES "MusicBrainz Disc Id", "MusicBrainz/Disc Id", "50:MUSICBRAINZ_DISCID"},
    {"acoustId",                  K::Text,    "TXXX:Acoustid Id",     "TXXX:Acoustid Id",     "ACOUSTID_ID",       "ACOUSTID_ID",        ITUNES "Acoustid Id", "Acoustid/Id", "30:ACOUSTID_ID"},
    {"replayGain.trackGain",      K::Text,    "TXXX:REPLAYGAIN_TRACK_GAIN", "TXXX:REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_GAIN", ITUNES "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_GAIN", "30:REPLAYGAIN_GAIN"},
    {"replayGain.trackPeak",      K::Text,    "TXXX:REPLAYGAIN_TRACK_PEAK", "TXXX:REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_TRACK_PEAK", ITUNES "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_TRACK_PEAK", "30:REPLAYGAIN_PEAK"},
    {"replayGain.albumGain",      K::Text,    "TXXX:REPLAYGAIN_ALBUM_GAIN", "TXXX:REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_GAIN", ITUNES "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_GAIN", "50:REPLAYGAIN_GAIN"},
    {"replayGain.albumPeak",      K::Text,    "TXXX:REPLAYGAIN_ALBUM_PEAK", "TXXX:REPLAYGAIN_ALBUM_PEAK", "REPLAYGAIN_ALBUM_PEAK", "REPLAYGAIN_ALBUM_PEAK", ITUNES "REPLAYGAIN_ALBUM_PEAK", "REPLAYGAIN_ALBUM_PEAK", "50:REPLAYGAIN_PEAK"},
    // Stars from 0 to 5; ID3v2 keeps them as a popularimeter's 0 to 255.
    {"rating",                    K::Number,  "POPM",                 "POPM",                 "Rating",            "RATING",             "", "", "30:RATING"},
    {"originalYear",              K::Number,  "TXXX:originalyear",    "TXXX:originalyear",    "OriginalYear",      "ORIGINALYEAR",       ITUNES "ORIGINALYEAR", "WM/OriginalReleaseYear", ""},
    {"asin",                      K::Text,    "TXXX:ASIN",            "TXXX:ASIN",            "ASIN",              "ASIN",               ITUNES "ASIN", "", ""},
    {"website",                   K::Text,    "WOAR",                 "WOAR",                 "Weblink",           "WEBSITE",            "", "WM/AuthorURL", "30:URL"},
}};

#undef MB
#undef ITUNES
#undef C

using T = engine::TagType;

// Neither side of this list is unique within a tag type, so a search must decide what a second
// match means. RIFF INFO's "track" stands under both ITRK and IPRT, in that order, and ID3v1's
// YEAR serves both "date" and "year". A field that is not listed has no key here: RIFF INFO has
// "date" but no "year". The names must be spelt exactly as in `rows`, which nothing here checks.
// The space that ends "(c) " counts, since an AIFF chunk identifier is four characters long.
constexpr SimpleTagKey simple_keys[] = {
    {T::Id3v1, "title", "TITLE"},        {T::Id3v1, "artist", "ARTIST"},       {T::Id3v1, "album", "ALBUM"},
    {T::Id3v1, "date", "YEAR"},          {T::Id3v1, "year", "YEAR"},           {T::Id3v1, "comment", "COMMENT"},
    {T::Id3v1, "track", "TRACK"},        {T::Id3v1, "genres", "GENRE"},
    // The INFO list's common items.
    {T::RiffInfo, "title", "INAM"},      {T::RiffInfo, "artist", "IART"},      {T::RiffInfo, "album", "IPRD"},
    {T::RiffInfo, "comment", "ICMT"},    {T::RiffInfo, "genres", "IGNR"},      {T::RiffInfo, "date", "ICRD"},
    {T::RiffInfo, "track", "ITRK"},      {T::RiffInfo, "track", "IPRT"},       {T::RiffInfo, "copyright", "ICOP"},
    {T::RiffInfo, "composers", "IMUS"},  {T::RiffInfo, "lyricists", "IWRI"},   {T::RiffInfo, "engineer", "IENG"},
    {T::RiffInfo, "encoder", "ISFT"},    {T::RiffInfo, "encodedBy", "ITCH"},   {T::RiffInfo, "language", "ILNG"},
    {T::RiffInfo, "media", "IMED"},      {T::RiffInfo, "bpm", "IBPM"},
    {T::AiffText, "title", "NAME"},      {T::AiffText, "artist", "AUTH"},      {T::AiffText, "copyright", "(c) "},
    {T::AiffText, "comment", "ANNO"},
};

}  // namespace

// The positions in this view are the numbers field_index returns, so a caller can keep an index
// and use it here later. Inserting or moving a row shifts these numbers, so they hold only within
// one build.
std::span<const FieldRow> field_table() { return rows; }

// Compares the whole name, case included: "artist" gives 2, while "Artist" gives nothing. A dotted
// name is one string and not a path, so "musicbrainz.albumId" is found but "albumId" is not.
std::optional<size_t> field_index(std::string_view name) {
    // The first match wins, so a second row with the same name could never be reached through this
    // function. An unknown name costs a comparison with all 69 rows.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name) return i;
    // Absence needs its own value, because 0 is a real index, that of "title".
    return std::nullopt;
}

// Gives the cell as the table spells it, which is not always a bare item name. "TYER+TDAT+TIME"
// names three frames, "MVIN#1" one half of a frame's value, "TIPL:arranger" a role inside a list,
// and "30:TITLE" a level and a name, so the caller has to take such keys apart. An empty result
// means that the format has no key for the field, as for "performers" in MP4, and must not be used
// as a key.
std::string_view field_key(const FieldRow& row, FieldColumn column) {
    // There is no default label, so a compiler that warns about unhandled enum values will point
    // here when a column is added without its case.
    switch (column) {
        case FieldColumn::Id3v24: return row.id3v24;
        // The two ID3v2 columns agree on most rows but cannot stand in for each other: "mood" is
        // TMOO in 2.4 and TXXX:MOOD in 2.3, and "arranger" moves from TIPL to IPLS.
        case FieldColumn::Id3v23: return row.id3v23;
        // Two fields can share a key: "date" and "year" are both "Year" here, so writing one
        // replaces what the other reads. In the Vorbis column they are apart, as DATE and YEAR.
        case FieldColumn::Ape: return row.ape;
        case FieldColumn::Vorbis: return row.vorbis;
        // From here on cells may be empty; the ID3v2, APE and Vorbis columns have a key in every
        // row.
        case FieldColumn::Mp4: return row.mp4;
        case FieldColumn::Asf: return row.asf;
        // The number before the colon is part of what tells keys apart: "album" is "50:TITLE" and
        // "title" is "30:TITLE", so a caller that dropped it would confuse the two.
        case FieldColumn::Matroska: return row.matroska;
    }
    // Reached only by a value that matches no case, and gives the same empty view as a field
    // without a key.
    return {};
}

// The version matters for ID3v2 alone; for the other types any number may be passed. Call this
// before field_key, and turn to simple_tag_keys() when it gives nothing.
std::optional<FieldColumn> column_for(engine::TagType type, uint8_t id3v2_version) {
    switch (type) {
        // Only version 3 selects the 2.3 column. Every other number, 2 and 0 included, falls to
        // the 2.4 column, so "date" is looked up as TDRC for them and as TYER+TDAT+TIME for 3.
        case engine::TagType::Id3v2: return id3v2_version == 3 ? FieldColumn::Id3v23 : FieldColumn::Id3v24;
        case engine::TagType::Ape: return FieldColumn::Ape;
        case engine::TagType::VorbisComment: return FieldColumn::Vorbis;
        case engine::TagType::Mp4Ilst: return FieldColumn::Mp4;
        case engine::TagType::Asf: return FieldColumn::Asf;
        case engine::TagType::Matroska: return FieldColumn::Matroska;
        // Id3v1, RiffInfo and AiffText end here. Because of the default, a tag type added later
        // would also get no column, without a compiler warning, until it has a case above.
        default: return std::nullopt;
    }
}

// The list is not filtered: a caller compares `type` itself, and should go on after a first match
// where it wants every key of a field.
std::span<const SimpleTagKey> simple_tag_keys() { return simple_keys; }

// Returns string literals, so the view stays valid however long the caller keeps it.
std::string_view kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text: return "text";
        case FieldKind::List: return "list of texts";
        case FieldKind::Number: return "number";
        // One item holds both numbers of a pair, as TRCK does for "track". The movement's number
        // and total are instead two fields of kind Number, with the keys MVIN#1 and MVIN#2 in
        // ID3v2.
        case FieldKind::Pair: return "number pair";
        case FieldKind::Boolean: return "boolean";
    }
    // A value outside the cases above gives an empty name instead of running off the end of the
    // function, which would be undefined behaviour.
    return {};
}

}  // namespace melotag
