// ID3v1 (and 1.1): the 128-byte "TAG" block at the end of a file. Never primary:
// read so the tag list is complete, never rewritten by the operations.
#pragma once

#include "engine/core/result.h"
#include "engine/core/tag.h"

namespace melotag::engine {

constexpr size_t id3v1_size = 128;

Tag parse_id3v1(ByteView block);  // `block` holds exactly 128 bytes starting with "TAG"

}  // namespace melotag::engine
