// MPEG and ADTS frame synchronisation, shared by detection and the MPEG/AAC parser.
#pragma once

#include <optional>

#include "bytes.h"
#include "container.h"

namespace melotag::engine {

// A second sync byte whose bits 4, 2 and 1 read 1, 0, 0 (layer 0) is ADTS AAC.
inline ContainerType sync_type(uint8_t second) {
    return (second & 0x16) == 0x10 ? ContainerType::Aac : ContainerType::Mpeg;
}

// The first offset at or after `from` where 0xFF is followed by a byte of 0xE0 or more.
inline std::optional<size_t> find_frame_sync(ByteView bytes, size_t from) {
    for (size_t i = from; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] >= 0xE0) return i;
    }
    return std::nullopt;
}

}  // namespace melotag::engine
