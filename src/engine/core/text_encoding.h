// Text decoding shared by the tag formats: Latin-1 and UTF-16 code units to UTF-8.
#pragma once

#include <string>

#include "bytes.h"

namespace melotag::engine {

std::string latin1_to_utf8(ByteView bytes);

// UTF-16 code units in the given byte order (no byte order mark read); an odd last byte is
// dropped and an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(ByteView units, bool big_endian);

// Appends code point `cp` as UTF-8.
void put_utf8(std::string& out, uint32_t cp);

}  // namespace melotag::engine
