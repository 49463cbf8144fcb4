// ID3v2 text encodings: ISO-8859-1 (0), UTF-16 with byte order mark (1), UTF-16BE (2)
// and UTF-8 (3), all decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/core/text_encoding.h"

namespace melotag::engine::id3v2_text {

constexpr uint8_t latin1 = 0, utf16 = 1, utf16be = 2, utf8 = 3;

// Encoding 0's decoder.
using engine::latin1_to_utf8;

constexpr bool known_encoding(uint8_t encoding) { return encoding <= utf8; }

// The width of the encoding's NUL terminator.
constexpr size_t terminator_size(uint8_t encoding) { return encoding == utf16 || encoding == utf16be ? 2 : 1; }

// The text of `bytes` (no terminator in it) as UTF-8.
std::string decode(uint8_t encoding, ByteView bytes);

// Every NUL-separated value; a terminator at the very end adds no empty value.
std::vector<std::string> decode_values(uint8_t encoding, ByteView bytes);

struct Terminated {
    std::string text;
    size_t next = 0;  // offset just past the terminator, or bytes.size() when there is none
};

// A NUL-terminated text starting at `from` (descriptions, MIME types).
Terminated decode_terminated(uint8_t encoding, ByteView bytes, size_t from);

// UTF-8 as Latin-1 (URLs, which ID3v2 keeps in Latin-1); a character beyond it becomes '?'.
std::string utf8_to_latin1(std::string_view text);

// UTF-8 as UTF-16 little-endian after a byte order mark; nothing for the empty text.
void put_utf16(ByteVec& out, std::string_view text);

}  // namespace melotag::engine::id3v2_text
