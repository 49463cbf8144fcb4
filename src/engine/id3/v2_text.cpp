/*
 * Converts ID3v2 strings to UTF-8 for the reader and back to Latin-1 or UTF-16 for the writer.
 * Both decoding paths find a terminator of the encoding's width, then convert the bytes before it.
 * decode_values also carries the byte order from one value to the next, while decode starts afresh
 * on each call.
 */
#include "v2_text.h"

#include "engine/core/text_encoding.h"

namespace melotag::engine::id3v2_text {

namespace {

constexpr uint32_t replacement = 0xFFFD;

// `big_endian` carries the byte order of the last mark seen, since some writers mark
// only the first of several values.
std::string utf16_to_utf8(ByteView bytes, bool& big_endian, bool honour_mark) {
    // Without `honour_mark` a mark is still skipped, but the order stays big-endian.
    size_t i = 0;
    if (bytes.size() >= 2) {
        if (bytes[0] == 0xFF && bytes[1] == 0xFE) { big_endian = false; i = 2; }
        else if (bytes[0] == 0xFE && bytes[1] == 0xFF) { big_endian = true; i = 2; }
        if (!honour_mark) big_endian = true;
    }
    return engine::utf16_to_utf8(bytes.subspan(i), big_endian);
}

// Offset of the first terminator at or after `from`, aligned to its width from `from`.
size_t find_terminator(uint8_t encoding, ByteView bytes, size_t from) {
    const size_t width = terminator_size(encoding);
    // Stepping by the width matters: in 41 00 00 00 the UTF-16 terminator is at 2, and a bytewise
    // search would stop at 1.
    for (size_t i = from; i + width <= bytes.size(); i += width) {
        if (bytes[i] == 0 && (width == 1 || bytes[i + 1] == 0)) return i;
    }
    return bytes.size();
}

}  // namespace

std::string decode(uint8_t encoding, ByteView bytes) {
    // UTF-16 without a mark is read as little-endian.
    bool big_endian = false;
    switch (encoding) {
        case utf16: return utf16_to_utf8(bytes, big_endian, true);
        case utf16be: return utf16_to_utf8(bytes, big_endian = true, false);
        case utf8: return to_string(bytes);
        default: return latin1_to_utf8(bytes);
    }
}

std::vector<std::string> decode_values(uint8_t encoding, ByteView bytes) {
    std::vector<std::string> values;
    bool big_endian = encoding == utf16be;
    const size_t width = terminator_size(encoding);
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = find_terminator(encoding, bytes, at);
        const ByteView piece = bytes.subspan(at, end - at);
        if (encoding == utf16 || encoding == utf16be) values.push_back(utf16_to_utf8(piece, big_endian, encoding == utf16));
        else values.push_back(decode(encoding, piece));
        if (end == bytes.size()) break;
        at = end + width;
    }
    return values;
}

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = uint8_t(text[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + n > text.size()) n = 1;
        // C3 A9 gives 3 << 6 | 0x29 = 0xE9, which fits in Latin-1. A stray or cut-off byte is
        // taken alone and becomes '?'.
        const uint32_t cp = n == 2 ? (uint32_t(b & 0x1F) << 6 | (uint8_t(text[i + 1]) & 0x3F)) : b;
        out += n == 1 ? char(b < 0x80 ? b : '?') : n == 2 && cp <= 0xFF ? char(cp) : '?';
        i += n;
    }
    return out;
}

void put_utf16(ByteVec& out, std::string_view text) {
    if (text.empty()) return;
    out.push_back(0xFF);
    out.push_back(0xFE);
    for (size_t i = 0; i < text.size();) {
        const auto b = uint8_t(text[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + n > text.size()) n = 1;
        uint32_t cp = n == 1 ? (b < 0x80 ? b : replacement) : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (uint8_t(text[i + k]) & 0x3Fu);
        i += n;
        if (cp >= 0x10000) {
            // U+1F3B5 leaves 0xF3B5, written as the surrogates D83C and DFB5.
            cp -= 0x10000;
            put_le16(out, uint16_t(0xD800 + (cp >> 10)));
            put_le16(out, uint16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            put_le16(out, uint16_t(cp));
        }
    }
}

// `next` counts from the start of `bytes`, not from `from`, and never exceeds bytes.size(), so
// callers can pass it to subspan.
Terminated decode_terminated(uint8_t encoding, ByteView bytes, size_t from) {
    if (from >= bytes.size()) return {std::string(), bytes.size()};
    const size_t end = find_terminator(encoding, bytes, from);
    Terminated t;
    t.text = decode(encoding, bytes.subspan(from, end - from));
    t.next = end == bytes.size() ? end : end + terminator_size(encoding);
    return t;
}

}  // namespace melotag::engine::id3v2_text
