// ID3v2: read versions 2.2, 2.3 and 2.4, write 2.4. Used by MPEG, AAC, WAV, AIFF and
// (kept as read) FLAC, Monkey's Audio and Musepack.
#pragma once

#include <optional>

#include "result.h"
#include "stream.h"
#include "tag.h"

namespace melotag::engine {

constexpr size_t id3v2_padding = 1024;

// The whole size of a tag starting at `offset` (header, frames, padding, footer),
// or nullopt when no ID3v2 header stands there.
Result<std::optional<uint64_t>> id3v2_size_at(ByteSource& source, uint64_t offset);

// Where the tags that stand one after another from `offset` end (at most 16 of them);
// `offset` itself when none stands there. Some taggers put a new tag in front of the old one.
Result<uint64_t> leading_id3v2_end(ByteSource& source, uint64_t offset);

// Parses a complete tag (header included) into a generic tag.
Result<Tag> parse_id3v2(ByteView tag_bytes);

// Renders a tag as ID3v2.4 with `padding` zero bytes after the frames. A tag with
// neither items nor pictures renders as nothing.
Result<ByteVec> render_id3v2(const Tag& tag, size_t padding);

}  // namespace melotag::engine
