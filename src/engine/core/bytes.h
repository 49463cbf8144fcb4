// Byte buffers and the fixed-width integer codecs that every format uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melotag::engine {

using ByteVec = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

inline void put_be16(ByteVec& v, uint16_t x) { v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x)); }
inline void put_be24(ByteVec& v, uint32_t x) { v.push_back(uint8_t(x >> 16)); v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x)); }
inline void put_be32(ByteVec& v, uint32_t x) { put_be16(v, uint16_t(x >> 16)); put_be16(v, uint16_t(x)); }
inline void put_be64(ByteVec& v, uint64_t x) { put_be32(v, uint32_t(x >> 32)); put_be32(v, uint32_t(x)); }
inline void put_le16(ByteVec& v, uint16_t x) { v.push_back(uint8_t(x)); v.push_back(uint8_t(x >> 8)); }
inline void put_le32(ByteVec& v, uint32_t x) { put_le16(v, uint16_t(x)); put_le16(v, uint16_t(x >> 16)); }
inline void put_le64(ByteVec& v, uint64_t x) { put_le32(v, uint32_t(x)); put_le32(v, uint32_t(x >> 32)); }
inline void store_be32(uint8_t* p, uint32_t x) { p[0] = uint8_t(x >> 24); p[1] = uint8_t(x >> 16); p[2] = uint8_t(x >> 8); p[3] = uint8_t(x); }
inline void store_be64(uint8_t* p, uint64_t x) { store_be32(p, uint32_t(x >> 32)); store_be32(p + 4, uint32_t(x)); }
inline void store_le32(uint8_t* p, uint32_t x) { p[0] = uint8_t(x); p[1] = uint8_t(x >> 8); p[2] = uint8_t(x >> 16); p[3] = uint8_t(x >> 24); }

inline void append(ByteVec& v, ByteView bytes) { v.insert(v.end(), bytes.begin(), bytes.end()); }
inline void append(ByteVec& v, std::string_view text) { v.insert(v.end(), text.begin(), text.end()); }

// True when `bytes` holds at least `offset + tag.size()` bytes and `tag` stands at `offset`.
inline bool has_at(ByteView bytes, size_t offset, std::string_view tag) {
    return bytes.size() >= offset && bytes.size() - offset >= tag.size() &&
           std::memcmp(bytes.data() + offset, tag.data(), tag.size()) == 0;
}

inline std::string to_string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace melotag::engine
