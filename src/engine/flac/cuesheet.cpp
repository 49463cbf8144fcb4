#include "cuesheet.h"

namespace melotag::engine {

namespace {

// The media catalog number, lead-in, flags and reserved bytes before the track count.
constexpr size_t tracks_at = 128 + 8 + 1 + 258;
// Offset, number, ISRC, flags and reserved bytes, index count; then 12 bytes per index.
constexpr size_t track_length = 8 + 1 + 12 + 1 + 13 + 1, index_length = 12;

}  // namespace

std::optional<ChapterList> read_flac_cuesheet(ByteView body, uint32_t sample_rate) {
    if (sample_rate == 0 || body.size() <= tracks_at) return std::nullopt;
    const size_t count = body[tracks_at];
    ChapterList list;
    list.format = ChapterFormat::Cuesheet;
    list.units_per_second = sample_rate;
    size_t at = tracks_at + 1;
    // The last track is the lead-out, which ends the disc.
    for (size_t i = 0; i + 1 < count; ++i) {
        if (body.size() - at < track_length) return std::nullopt;
        Chapter chapter;
        chapter.start = be64(body.data() + at);
        chapter.id = std::to_string(body[at + 8]);
        const size_t indexes = body[at + track_length - 1];
        at += track_length;
        if ((body.size() - at) / index_length < indexes) return std::nullopt;
        at += indexes * index_length;
        list.chapters.push_back(std::move(chapter));
    }
    if (list.chapters.empty()) return std::nullopt;
    return list;
}

}  // namespace melotag::engine
