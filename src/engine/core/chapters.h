// The generic chapter model, beside the generic tag: what every chapter format is parsed
// into and written from. Times stay integers in the format's own unit, so that a chapter
// read and written back is the very number the file held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "picture.h"

namespace melotag::engine {

// Where a file's chapters come from; the last three are read only.
enum class ChapterFormat : uint8_t { Id3v2, QuickTime, Nero, Vorbis, Matroska, Cue, Cuesheet, AsfMarkers };

struct Chapter {
    std::optional<std::string> id;  // ID3 element id, Matroska ChapterUID in decimal, Vorbis "001"
    uint64_t start = 0;             // in the list's units
    std::optional<uint64_t> end;    // only where the format stores one
    std::optional<std::string> title, subtitle, url;
    std::optional<Picture> picture;
    bool hidden = false;  // ID3: reached by no top-level table of contents; Matroska: ChapterFlagHidden

    bool operator==(const Chapter&) const = default;
};

// Units per second of the formats: milliseconds (ID3, Vorbis), 100 ns (Nero, ASF),
// nanoseconds (Matroska); a QuickTime track's own time scale; samples (cue points).
constexpr uint64_t milliseconds = 1000, hundred_nanoseconds = 10'000'000, nanoseconds = 1'000'000'000;

struct ChapterList {
    ChapterFormat format = ChapterFormat::Id3v2;
    uint64_t units_per_second = milliseconds;
    std::vector<Chapter> chapters;  // in the order the record gives them
};

// `value` counted at `from` units per second, rounded to the nearest unit of `to` (halves
// up). Every rate a format stores fits in 32 bits (an MP4 time scale, say), so the
// remainder's product fits in 64; a larger rate is no time and saturates, as does a result
// too large.
inline uint64_t rescale(uint64_t value, uint64_t from, uint64_t to) {
    if (from == to || from == 0) return value;
    if (from > UINT32_MAX || to > UINT32_MAX) return UINT64_MAX;
    const uint64_t whole = value / from, rest = value % from;
    if (to != 0 && whole > (UINT64_MAX - to) / to) return UINT64_MAX;
    const uint64_t part = rest * to, left = part % from;
    return whole * to + part / from + (left >= from - left ? 1 : 0);
}

// Which MP4 chapter forms a write makes.
enum class Mp4ChapterForms : uint8_t { Both, QuickTime, Nero };

// Chapters a write puts into a file. Its absence keeps every chapter byte as it was; an
// empty list removes them all; a list replaces them all.
struct ChapterChange {
    static constexpr uint64_t units_per_second = nanoseconds;
    std::vector<Chapter> chapters;  // starts not decreasing, each end at or after its start
    uint64_t duration = 0;          // the file's duration in the same unit; 0 when unknown
    Mp4ChapterForms mp4_forms = Mp4ChapterForms::Both;
};

}  // namespace melotag::engine
