#include "text_encoding.h"

namespace melotag::engine {

namespace {

constexpr uint32_t replacement = 0xFFFD;

}  // namespace

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string latin1_to_utf8(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) put_utf8(out, b);
    return out;
}

std::string utf16_to_utf8(ByteView units, bool big_endian) {
    auto unit = [&](size_t at) { return big_endian ? be16(units.data() + at) : le16(units.data() + at); };
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        const uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < units.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        put_utf8(out, u >= 0xD800 && u < 0xE000 ? replacement : u);
    }
    return out;
}

}  // namespace melotag::engine
