// APE tags, versions 1 and 2 (read), version 2 with header and footer (write).
// This folder, ape/, is the APE tag format and the tags at a stream's end (APE, then ID3v1);
// it uses core/ and id3/.
#pragma once

#include "engine/core/result.h"
#include "engine/core/stream.h"
#include "engine/core/tag.h"

namespace melotag::engine {

constexpr size_t ape_footer_size = 32;

// Parses a complete APE tag region (optional header, items, footer).
Result<Tag> parse_ape_tag(ByteView region);

// Renders version 2 with header and footer; items flagged read-only in `tag` are kept as
// they are. A tag with neither items nor pictures renders as nothing.
Result<ByteVec> render_ape_tag(const Tag& tag);

// Renders `tag` to take the place of the tag stored in `old_region` (empty when there is
// none): the items the old tag marks read-only come back as they were, even where `tag`
// dropped or changed them.
Result<ByteVec> render_ape_tag_over(const Tag& tag, ByteView old_region);

// The item key a picture of this type is stored under ("Cover Art (Back)").
std::string_view ape_picture_key(uint8_t type);

}  // namespace melotag::engine
