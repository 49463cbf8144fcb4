// The APE tag as stored: header, items and footer, before any item gets a meaning.
// Shared by the APE tag reader and writer; other families go through ape_tag.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/result.h"
#include "engine/core/tag.h"

namespace melotag::engine {

// Item flags: bit 0 read-only, bits 1-2 the value type.
constexpr uint32_t ape_read_only = 1u;
constexpr uint32_t ape_type_mask = 6u;
enum class ApeValueType : uint32_t { Text = 0, Binary = 1, Locator = 2, Reserved = 3 };

constexpr ApeValueType ape_value_type(uint32_t flags) { return ApeValueType((flags & ape_type_mask) >> 1); }
constexpr uint32_t with_value_type(uint32_t flags, ApeValueType type) {
    return (flags & ~ape_type_mask) | (uint32_t(type) << 1);
}

struct ApeRawItem {
    std::string key;
    uint32_t flags = 0;
    ByteVec value;
};

struct ApeRawTag {
    uint32_t version = 2000;  // 1000 or 2000
    std::vector<ApeRawItem> items;
};

// Keys are ASCII and compared without regard to case.
bool ape_keys_equal(std::string_view a, std::string_view b);

// Parses a region ending in an APE footer; every count and size is checked against it.
Result<ApeRawTag> read_ape_items(ByteView region);

// Version 2 with header and footer; no items renders as nothing.
Result<ByteVec> write_ape_items(const std::vector<ApeRawItem>& items);

}  // namespace melotag::engine
