// What the engine needs to know of image bytes: their type by signature, and the
// dimensions a FLAC picture block stores.
#pragma once

#include "bytes.h"
#include "tag.h"

namespace melotag::engine {

// "image/jpeg", "image/png", "image/gif", "image/bmp", "image/tiff", or nullptr.
const char* sniff_image_mime(ByteView bytes);

// Fills width, height and colour depth from a PNG header or a JPEG frame header;
// leaves them 0 when the bytes are neither or are cut short.
void read_image_dimensions(Picture& picture);
// The same from other bytes (a picture's first bytes), leaving picture.data alone.
void read_image_dimensions(ByteView bytes, Picture& picture);

}  // namespace melotag::engine
