#include "base64.h"

#include <array>

namespace melotag::engine {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t invalid = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = invalid;
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto decode_table = make_decode_table();

}  // namespace

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= uint32_t(bytes[i + 1]) << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<ByteVec> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    // Four characters at a time into bytes sized up front: covers run to hundreds of KB.
    const size_t whole = text.size() / 4;
    const size_t rest = text.size() % 4;
    ByteVec out(whole * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t* to = out.data();
    for (size_t g = 0; g < whole; ++g, in += 4, to += 3) {
        const int32_t a = decode_table[in[0]], b = decode_table[in[1]], c = decode_table[in[2]], d = decode_table[in[3]];
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        to[0] = uint8_t(group >> 16);
        to[1] = uint8_t(group >> 8);
        to[2] = uint8_t(group);
    }
    if (rest > 0) {
        uint32_t group = 0;
        for (size_t i = 0; i < rest; ++i) {
            const int8_t value = decode_table[in[i]];
            if (value == invalid) return std::nullopt;
            group = group << 6 | uint32_t(value);
        }
        // The last bits that make no whole byte are dropped.
        if (rest == 2) to[0] = uint8_t(group >> 4);
        if (rest == 3) {
            to[0] = uint8_t(group >> 10);
            to[1] = uint8_t(group >> 2);
        }
    }
    return out;
}

}  // namespace melotag::engine
