// Matroska chapters: the Segment's Chapters element, editions of chapter atoms that may
// nest. Reading takes the default edition (else the first) and flattens its atoms depth
// first; writing makes one edition. Times are nanoseconds, whatever the timestamp scale.
#pragma once

#include <optional>

#include "engine/core/bytes.h"
#include "engine/core/chapters.h"
#include "engine/core/result.h"

namespace melotag::engine::matroska {

constexpr uint32_t chapters_id = 0x1043A770;

// The chapters of a whole Chapters element (`bytes` starts with its ID); nullopt when it
// holds no chapter.
Result<std::optional<ChapterList>> read_chapters(ByteView bytes);

// The whole Chapters element for `chapters` (nanoseconds): ChapterUID from a numeric id,
// else one made from the chapter, ChapLanguage "und". Empty for no chapters. WebM's
// (`webm`) has only the elements WebM knows: no EditionUID or EditionFlagDefault.
ByteVec render_chapters(const std::vector<Chapter>& chapters, bool webm);

}  // namespace melotag::engine::matroska
