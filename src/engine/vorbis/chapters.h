// Chapters in Vorbis comments: CHAPTER001=HH:MM:SS.mmm with CHAPTER001NAME and
// CHAPTER001URL beside it, numbered from 000 or 001 up.
#pragma once

#include <optional>

#include "engine/core/chapters.h"
#include "engine/core/result.h"
#include "engine/core/tag.h"

namespace melotag::engine {

// The chapters in milliseconds, by start; nullopt when no CHAPTERnnn field parses.
std::optional<ChapterList> vorbis_chapters(const Tag& tag);

// Replaces every CHAPTERnnn field by the chapters of `change`, numbered from 001. A
// chapter's subtitle, picture or hidden flag has no place here and is refused, as are
// an end other than the next chapter's start and more than 999 chapters.
Status vorbis_put_chapters(Tag& tag, const ChapterChange& change);

// CHAPTER followed by three or more digits, with nothing or NAME or URL after them (any case).
bool is_vorbis_chapter_key(std::string_view key);

}  // namespace melotag::engine
