// The text tags of WAV (a LIST chunk of type INFO) and AIFF (NAME, AUTH, "(c) " and ANNO
// chunks). Read so the tag list is complete; never rewritten, so they stay byte-exact.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/tag.h"

namespace melotag::engine {

// Text up to the first NUL, as UTF-8 where it is that; older writers used Latin-1.
std::string riff_text(ByteView data);

// The data of a LIST chunk; a tag with no items when the list is not of type INFO.
Tag parse_riff_info(ByteView list_data);

bool is_aiff_text_chunk(std::string_view id);
// Adds one text chunk's data to an AIFF text tag.
void add_aiff_text(Tag& tag, std::string_view id, ByteView data);

}  // namespace melotag::engine
