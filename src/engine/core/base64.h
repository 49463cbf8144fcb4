// Base64 (standard alphabet, '=' padding): the encoding of pictures in Ogg comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

namespace melotag::engine {

std::string base64_encode(ByteView bytes);

// Decodes with or without trailing padding; nullopt on any other character or a
// dangling sixth bit group.
std::optional<ByteVec> base64_decode(std::string_view text);

}  // namespace melotag::engine
