// Chapters between the engine's lists and the record: which list a file's chapters are
// read from, their record form, and a write's chapters put where the container keeps them.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/container.h"
#include "util/metadata_entries.h"

namespace melotag {

// "ID3v2", "QuickTime", "Nero", "Vorbis", "Matroska", "cue", "cuesheet", "ASF markers".
std::string_view chapter_format_name(engine::ChapterFormat format);

// The file's chapters: those of its tags (the primary first), else the container's own.
std::optional<engine::ChapterList> file_chapters(const engine::ParsedFile& parsed);

// The list in seconds; with `picture_bytes` false the pictures keep all but their bytes.
std::vector<ChapterRecord> chapter_records(const engine::ChapterList& list, bool picture_bytes);

// Puts the changes' chapters, when they have any, into the primary tag (ID3v2 and Vorbis
// Comment as items, MP4 and Matroska beside the tag for their writers). Fails where the
// container has no writable chapter form or the format refuses the list.
engine::Status apply_chapter_changes(const ChangesRecord& changes, engine::ParsedFile& parsed, engine::Tag& primary);

}  // namespace melotag
