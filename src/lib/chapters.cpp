/*
 * Carries chapters between the engine's lists and the records, which count in seconds. Reading
 * settles on a single list, from a tag if one has chapters, otherwise from the container. Writing
 * converts the records to nanoseconds and lets the primary tag's type decide: the chapters become
 * tag items at once, wait on the tag for the container's writer, or are refused. A change without
 * chapters does nothing, while an empty list asks for their removal.
 */
#include "chapters.h"

#include <cmath>

#include "engine/id3/chapters.h"
#include "engine/vorbis/chapters.h"
#include "metadata_fields.h"
#include "metadata_record.h"
#include "util/field_mapping.h"

namespace melotag {

using engine::ChapterFormat;
using engine::ChapterList;
using engine::ContainerType;
using engine::TagType;

namespace {

// Covers the tag types that hold chapters as items. For any other type the list can only come from
// ParsedFile::chapters.
std::optional<ChapterList> tag_chapters(const engine::Tag& tag) {
    if (tag.type == TagType::Id3v2) return engine::id3v2_chapters(tag);
    if (tag.type == TagType::VorbisComment) return engine::vorbis_chapters(tag);
    return std::nullopt;
}

// Rounds to the nearest nanosecond, so 1.5 gives 1500000000. Expects a value that is not negative,
// as the result is unsigned.
uint64_t nanoseconds_of(double seconds) { return uint64_t(std::llround(seconds * 1e9)); }

// Formats that are read but have no writer here; apply_chapter_changes turns them into a refusal
// that names the format.
bool read_only(ChapterFormat format) {
    return format == ChapterFormat::Cue || format == ChapterFormat::Cuesheet || format == ChapterFormat::AsfMarkers;
}

}  // namespace

std::string_view chapter_format_name(ChapterFormat format) {
    switch (format) {
        case ChapterFormat::Id3v2: return "ID3v2";
        case ChapterFormat::QuickTime: return "QuickTime";
        case ChapterFormat::Nero: return "Nero";
        case ChapterFormat::Vorbis: return "Vorbis";
        case ChapterFormat::Matroska: return "Matroska";
        case ChapterFormat::Cue: return "cue";
        case ChapterFormat::Cuesheet: return "cuesheet";
        case ChapterFormat::AsfMarkers: return "ASF markers";
    }
    return "";
}

std::optional<ChapterList> file_chapters(const engine::ParsedFile& parsed) {
    // The outer loop runs over types, so the container's order of tag types decides, not the order
    // of the tags in the file. A tag with an empty list does not end the search.
    for (TagType type : held_types(parsed.container))
        for (const auto& tag : parsed.tags)
            if (tag.type == type)
                if (auto list = tag_chapters(tag); list && !list->chapters.empty()) return list;
    // An empty list counts as none, so a caller that gets a list can rely on at least one chapter.
    if (parsed.chapters && !parsed.chapters->chapters.empty()) return parsed.chapters;
    return std::nullopt;
}

std::vector<ChapterRecord> chapter_records(const ChapterList& list, bool picture_bytes) {
    std::vector<ChapterRecord> out;
    out.reserve(list.chapters.size());
    // A list without a unit is taken as whole seconds, which avoids dividing by zero. With 1000
    // units a start of 1500 becomes 1.5.
    const double unit = double(list.units_per_second ? list.units_per_second : 1);
    for (const auto& chapter : list.chapters) {
        ChapterRecord record;
        record.id = chapter.id;
        record.start = double(chapter.start) / unit;
        if (chapter.end) record.end = double(*chapter.end) / unit;
        record.title = chapter.title;
        record.subtitle = chapter.subtitle;
        record.url = chapter.url;
        if (chapter.picture) record.picture = picture_record(*chapter.picture, picture_bytes);
        record.hidden = chapter.hidden;
        out.push_back(std::move(record));
    }
    return out;
}

engine::Status apply_chapter_changes(const ChangesRecord& changes, engine::ParsedFile& parsed, engine::Tag& primary) {
    if (!changes.chapters) return engine::ok();
    engine::ChapterChange change;
    change.mp4_forms = changes.mp4_chapters;
    // Set only when the length is known; a duration of 0 stands for unknown.
    if (parsed.properties.duration_seconds > 0) change.duration = nanoseconds_of(parsed.properties.duration_seconds);
    for (const auto& entry : *changes.chapters) {
        engine::Chapter chapter;
        chapter.id = entry.id;
        chapter.start = nanoseconds_of(entry.start);
        if (entry.end) chapter.end = nanoseconds_of(*entry.end);
        chapter.title = entry.title;
        chapter.subtitle = entry.subtitle;
        chapter.url = entry.url;
        if (entry.picture) chapter.picture = picture_of(*entry.picture);
        chapter.hidden = entry.hidden;
        change.chapters.push_back(std::move(chapter));
    }
    const auto held = file_chapters(parsed);
    const std::string container(container_name(parsed.container));
    auto read_only_refusal = [&](ChapterFormat format) {
        return engine::write_error(container + " files keep these chapters as " + std::string(chapter_format_name(format)) +
                                   ", which are read only");
    };
    // Removing all would leave these.
    if (change.chapters.empty() && parsed.chapters && !parsed.chapters->chapters.empty() && read_only(parsed.chapters->format)) {
        // Concerns removal only. A list with chapters may go on to the tag, because file_chapters
        // looks at the tags before the container's own list.
        return read_only_refusal(parsed.chapters->format);
    }
    switch (primary.type) {
        case TagType::Id3v2: return engine::id3v2_put_chapters(primary, change);
        case TagType::VorbisComment: return engine::vorbis_put_chapters(primary, change);
        case TagType::Mp4Ilst:
        case TagType::Matroska:
            // The container's writer places them beside the tag.
            primary.chapters = std::move(change);
            // Success here means only that the change was handed over; nothing in it has been
            // checked yet.
            return engine::ok();
        default: break;
    }
    // Nothing to remove where nothing is held.
    if (change.chapters.empty() && !held) return engine::ok();
    // Comes before the general refusal because the file does hold chapters, so saying it has no
    // place for them would mislead.
    if (held && read_only(held->format)) return read_only_refusal(held->format);
    return engine::write_error(container + " files have no place for chapters");
}

}  // namespace melotag
