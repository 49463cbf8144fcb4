// ID3v2 chapters: CHAP frames (an element id, start and end in milliseconds, sub-frames
// for the title, subtitle, URL and picture) and CTOC frames (tables of contents that
// list them), read from and put into a tag's items.
#pragma once

#include <optional>

#include "engine/core/chapters.h"
#include "engine/core/result.h"
#include "engine/core/tag.h"

namespace melotag::engine {

// The tag's chapters in milliseconds: an ordered top-level CTOC's order with nested
// tables flattened depth first, else by start; chapters no top-level table reaches come
// last, hidden. Nullopt when the tag holds no CHAP frame.
std::optional<ChapterList> id3v2_chapters(const Tag& tag);

// Replaces every CHAP and CTOC item by the chapters of `change` (an empty list removes
// them): one CTOC "toc", top-level and ordered, lists the chapters that are not hidden.
// Sub-frames follow the tag's write_version. More than 255 chapters are refused.
Status id3v2_put_chapters(Tag& tag, const ChapterChange& change);

// A CHAP or CTOC frame body whose sub-frame headers are recoded from one major version
// to another (their sizes are syncsafe in 2.4 only); nullopt when it does not parse.
std::optional<ByteVec> id3v2_recode_chapter_frame(std::string_view id, ByteView body, uint8_t from, uint8_t to);
// Recodes every plain (neither grouped, compressed nor encrypted) CHAP and CTOC item.
void id3v2_recode_chapter_items(Tag& tag, uint8_t from, uint8_t to);

}  // namespace melotag::engine
