/*
 * Turns the points of a WAV cue chunk into chapters, then walks the adtl list to give them titles
 * and ends. The ids vector runs parallel to the chapters while labels are matched, so sorting by
 * start has to wait until the walk is done.
 */
#include "cue.h"

#include <algorithm>

#include "text_tags.h"

namespace melotag::engine {

namespace {

// Identifier, position, chunk id, chunk start, block start, sample offset.
constexpr size_t point_length = 24, sub_header_size = 8;

}  // namespace

std::optional<ChapterList> read_wav_cue(ByteView cue, ByteView adtl, uint32_t sample_rate) {
    if (sample_rate == 0 || cue.size() < 4) return std::nullopt;
    // The declared count is held to the whole points present: a 76-byte chunk that declares 5 has
    // room for (76 - 4) / 24 = 3.
    const size_t count = std::min<size_t>(le32(cue.data()), (cue.size() - 4) / point_length);
    std::vector<uint32_t> ids;
    ChapterList list;
    list.format = ChapterFormat::Cue;
    list.units_per_second = sample_rate;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* point = cue.data() + 4 + i * point_length;
        Chapter chapter;
        chapter.id = std::to_string(le32(point));
        chapter.start = le32(point + 20);  // the sample offset in the data chunk
        ids.push_back(le32(point));
        list.chapters.push_back(std::move(chapter));
    }
    if (list.chapters.empty()) return std::nullopt;
    auto point_of = [&](ByteView data) -> Chapter* {
        if (data.size() < 4) return nullptr;
        // Where two points share an id, the first one takes the labels.
        const auto found = std::find(ids.begin(), ids.end(), le32(data.data()));
        return found == ids.end() ? nullptr : &list.chapters[size_t(found - ids.begin())];
    };
    // "adtl", then sub-chunks of id, size, data and a pad byte after odd sizes.
    for (size_t at = has_at(adtl, 0, "adtl") ? 4 : adtl.size(); adtl.size() - at >= sub_header_size;) {
        const std::string id = to_string(adtl.subspan(at, 4));
        const size_t size = std::min<size_t>(le32(adtl.data() + at + 4), adtl.size() - at - sub_header_size);
        const ByteView data = adtl.subspan(at + sub_header_size, size);
        at += sub_header_size + size + (size & 1);
        // The pad byte of a last odd-sized entry may be absent. Without this bound, the size left
        // in the loop condition would wrap.
        at = std::min(at, adtl.size());
        Chapter* chapter = point_of(data);
        if (!chapter) continue;
        // The text follows the 4-byte point id, which point_of has already shown to be there. The
        // first label for a point wins.
        if (id == "labl" && !chapter->title) chapter->title = riff_text(data.subspan(4));
        // Identifier, then the length in samples.
        else if (id == "ltxt" && data.size() >= 8 && le32(data.data() + 4) > 0 && !chapter->end)
            chapter->end = chapter->start + le32(data.data() + 4);
    }
    // Stable, so points with the same start keep their order in the file.
    std::stable_sort(list.chapters.begin(), list.chapters.end(), [](const Chapter& a, const Chapter& b) { return a.start < b.start; });
    return list;
}

}  // namespace melotag::engine
