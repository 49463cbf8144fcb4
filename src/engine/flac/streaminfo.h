// The FLAC STREAMINFO block's audio properties: shared by native FLAC and FLAC in Ogg,
// which carries the same block in its first packet.
#pragma once

#include "engine/core/container.h"

namespace melotag::engine {

constexpr size_t streaminfo_length = 34;

// `body` holds at least streaminfo_length bytes.
inline AudioProperties streaminfo_properties(const uint8_t* body) {
    AudioProperties properties;
    properties.sample_rate = be24(body + 10) >> 4;
    properties.channels = uint8_t((body[12] >> 1 & 0x07) + 1);
    properties.bits_per_sample = uint8_t(((body[12] & 0x01) << 4 | body[13] >> 4) + 1);
    properties.codec = "FLAC";
    properties.lossless = true;
    // 0 when the encoder did not know the length (a stream written without seeking back).
    const uint64_t samples = uint64_t(body[13] & 0x0F) << 32 | be32(body + 14);
    properties.sample_count = samples;
    if (properties.sample_rate) properties.duration_ms = samples * 1000 / properties.sample_rate;
    return properties;
}

}  // namespace melotag::engine
