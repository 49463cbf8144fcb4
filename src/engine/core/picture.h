// A picture as the generic tag and the generic chapter hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bytes.h"

namespace melotag::engine {

struct Picture {
    uint8_t type = 3;  // ID3v2/FLAC numbering: 0 other, 3 front cover, 4 back cover
    std::string mime;  // as stored; empty when the format stores none
    std::string description;
    ByteVec data;
    // Filled from the image header where the format stores them (FLAC picture blocks).
    uint32_t width = 0, height = 0, depth = 0, colors = 0;
    // The container's own code for the picture's format where it stores one (an MP4 data
    // type), kept from the file so a picture read back can be written back as it was.
    std::optional<uint32_t> stored_format;

    bool operator==(const Picture&) const = default;
};

}  // namespace melotag::engine
