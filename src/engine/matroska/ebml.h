// EBML, the element structure of Matroska and WebM: an ID and a size, each a
// variable-length integer whose first byte tells its length, then the data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/bytes.h"

namespace melotag::engine::ebml {

constexpr uint32_t header_id = 0x1A45DFA3, doc_type_id = 0x4282;
constexpr uint64_t unknown_size = ~uint64_t(0);

// The length of a variable-length integer from its first byte; 0 when it is no valid one.
inline size_t vint_length(uint8_t first, size_t longest) {
    for (size_t n = 1; n <= longest; ++n)
        if (first & (0x80 >> (n - 1))) return n;
    return 0;
}

struct Element {
    uint32_t id = 0;
    size_t offset = 0;   // of its ID
    size_t data = 0;     // where its data starts
    uint64_t size = 0;   // of its data; unknown_size for an element that runs to its parent's end
    uint64_t end() const { return size == unknown_size ? unknown_size : data + size; }
};

// The element header at `at` of `bytes`; nullopt when none fits there.
inline std::optional<Element> header_at(ByteView bytes, size_t at) {
    if (at >= bytes.size()) return std::nullopt;
    const size_t id_length = vint_length(bytes[at], 4);
    if (!id_length || bytes.size() - at < id_length + 1) return std::nullopt;
    Element e;
    e.offset = at;
    for (size_t i = 0; i < id_length; ++i) e.id = e.id << 8 | bytes[at + i];
    const size_t size_at = at + id_length;
    const size_t size_length = vint_length(bytes[size_at], 8);
    if (!size_length || bytes.size() - size_at < size_length) return std::nullopt;
    uint64_t size = bytes[size_at] & (0xFF >> size_length);
    bool all_ones = size == uint64_t(0xFF >> size_length);
    for (size_t i = 1; i < size_length; ++i) {
        size = size << 8 | bytes[size_at + i];
        all_ones = all_ones && bytes[size_at + i] == 0xFF;
    }
    e.size = all_ones ? unknown_size : size;
    e.data = size_at + size_length;
    return e;
}

// The children between `from` and `to`; nullopt when one does not fit. An element of
// unknown size runs to `to`.
inline std::optional<std::vector<Element>> children(ByteView bytes, size_t from, size_t to, size_t limit = 1 << 16) {
    std::vector<Element> out;
    for (size_t at = from; at < to;) {
        auto e = header_at(bytes.first(to), at);
        if (!e || out.size() == limit) return std::nullopt;
        if (e->size == unknown_size) e->size = to - e->data;
        if (e->size > to - e->data) return std::nullopt;
        out.push_back(*e);
        at = size_t(e->end());
    }
    return out;
}

inline uint64_t read_uint(ByteView bytes, const Element& e) {
    uint64_t value = 0;
    for (size_t i = 0; i < e.size && i < 8; ++i) value = value << 8 | bytes[e.data + i];
    return value;
}

inline double read_float(ByteView bytes, const Element& e) {
    if (e.size == 4) {
        const uint32_t bits = be32(bytes.data() + e.data);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (e.size == 8) {
        const uint64_t bits = be64(bytes.data() + e.data);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    return 0;
}

inline std::string read_string(ByteView bytes, const Element& e) {
    std::string text(reinterpret_cast<const char*>(bytes.data() + e.data), size_t(e.size));
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

inline void put_id(ByteVec& out, uint32_t id) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || shift == 0) out.push_back(uint8_t(id >> shift));
}

// A size as a variable-length integer `width` bytes long (0: the shortest that holds it).
inline void put_size(ByteVec& out, uint64_t size, size_t width = 0) {
    if (!width) {
        width = 1;
        while (width < 8 && size >= (uint64_t(1) << (7 * width)) - 1) ++width;
    }
    for (size_t i = 0; i < width; ++i) {
        uint8_t byte = uint8_t(size >> (8 * (width - 1 - i)));
        if (i == 0) byte |= uint8_t(0x80 >> (width - 1));
        out.push_back(byte);
    }
}

inline ByteVec element(uint32_t id, ByteView data, size_t size_width = 0) {
    ByteVec out;
    put_id(out, id);
    put_size(out, data.size(), size_width);
    append(out, data);
    return out;
}

inline ByteVec uint_element(uint32_t id, uint64_t value) {
    ByteVec data;
    for (int shift = 56; shift >= 0; shift -= 8)
        if (value >> shift || shift == 0 || !data.empty()) data.push_back(uint8_t(value >> shift));
    return element(id, data);
}

inline ByteVec string_element(uint32_t id, std::string_view text) {
    return element(id, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The DocType of an EBML header at the start of `bytes` ("matroska", "webm"); empty
// when there is none to be read.
inline std::string doc_type(ByteView bytes) {
    auto head = header_at(bytes, 0);
    if (!head || head->id != header_id || head->size == unknown_size || head->end() > bytes.size()) return {};
    auto inside = children(bytes, head->data, size_t(head->end()));
    if (!inside) return {};
    for (const Element& e : *inside)
        if (e.id == doc_type_id) return read_string(bytes, e);
    return "matroska";  // the default when the header names none
}

}  // namespace melotag::engine::ebml
