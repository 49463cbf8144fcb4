#include "streams.h"

#include <algorithm>
#include <array>
#include <optional>

namespace melotag::engine {

namespace {

constexpr uint32_t max_channels = 32;

AudioProperties stream_properties(std::string_view codec, bool lossless, uint32_t rate, uint32_t channels) {
    AudioProperties p;
    p.codec = std::string(codec);
    p.lossless = lossless;
    p.sample_rate = rate;
    p.channels = uint8_t(std::min<uint32_t>(channels, 255));
    return p;
}

Error not_a_stream(ContainerType type, std::string_view why) {
    return parse_error(std::string(short_name(type)) + ": " + std::string(why));
}

// Monkey's Audio from 3.98 on: a descriptor, then the header it points at.
constexpr uint16_t descriptor_version = 3980;
constexpr size_t descriptor_size = 52, new_header_size = 24, old_header_size = 32;
constexpr uint16_t oldest_version = 1000, newest_version = 9999;

Result<StreamHeader> read_monkeys_audio(ByteSource& source, uint64_t at) {
    constexpr auto type = ContainerType::Ape;
    auto lead = source.read_vec(at, std::min<uint64_t>(descriptor_size, source.size() - at));
    if (!lead) return lead.error();
    const ByteView b = *lead;
    if (b.size() < old_header_size || !has_at(b, 0, "MAC ")) return not_a_stream(type, "no stream header");
    const uint16_t version = le16(b.data() + 4);
    if (version < oldest_version || version > newest_version) return not_a_stream(type, "unknown version");
    uint32_t blocks_per_frame, final_blocks, total_frames, rate, channels, bits;
    StreamHeader header;
    if (version >= descriptor_version) {
        if (b.size() < descriptor_size) return not_a_stream(type, "descriptor cut short");
        const uint64_t descriptor_bytes = le32(b.data() + 8), header_bytes = le32(b.data() + 12);
        if (descriptor_bytes < descriptor_size || header_bytes < new_header_size ||
            !source.contains(at, descriptor_bytes + header_bytes))
            return not_a_stream(type, "invalid descriptor or header size");
        auto h = source.read_vec(at + descriptor_bytes, new_header_size);
        if (!h) return h.error();
        const uint8_t* p = h->data();
        blocks_per_frame = le32(p + 4);
        final_blocks = le32(p + 8);
        total_frames = le32(p + 12);
        bits = le16(p + 16);
        channels = le16(p + 18);
        rate = le32(p + 20);
        header.end = at + descriptor_bytes + header_bytes;
        // Descriptor, header, seek table, the source file's header, then the frames.
        header.frames_offset = descriptor_bytes + header_bytes + le32(b.data() + 16) + le32(b.data() + 20);
        header.declared_bytes = header.frames_offset + (uint64_t(le32(b.data() + 28)) << 32 | le32(b.data() + 24));
    } else {
        const uint16_t compression = le16(b.data() + 6);
        const uint16_t format_flags = le16(b.data() + 8);
        bits = format_flags & 0x01 ? 8 : format_flags & 0x08 ? 24 : 16;
        channels = le16(b.data() + 10);
        rate = le32(b.data() + 12);
        total_frames = le32(b.data() + 24);
        final_blocks = le32(b.data() + 28);
        blocks_per_frame = version >= 3950 ? 73728 * 4 : (version >= 3900 || (version >= 3800 && compression == 4000)) ? 73728 : 9216;
        header.end = at + old_header_size;
    }
    if (channels == 0 || channels > max_channels || rate == 0) return not_a_stream(type, "invalid stream header");
    header.properties = stream_properties("Monkey's Audio", true, rate, channels);
    if (bits && bits <= 32) header.properties.bits_per_sample = uint8_t(bits);
    if (total_frames) set_sample_count(header.properties, uint64_t(total_frames - 1) * blocks_per_frame + final_blocks);
    return header;
}

constexpr std::array<uint32_t, 4> musepack_rates = {44100, 48000, 37800, 32000};
constexpr size_t sv7_header_size = 28;
constexpr size_t sv7_frame_samples = 1152;

Result<StreamHeader> read_musepack_sv7(ByteSource& source, uint64_t at) {
    constexpr auto type = ContainerType::Musepack;
    auto h = source.read_vec(at, sv7_header_size);
    if (!h) return not_a_stream(type, "stream header cut short");
    const ByteView b = *h;
    if ((b[3] & 0x0F) != 7) return not_a_stream(type, "unknown stream version");
    const uint32_t frames = le32(b.data() + 4);
    const uint32_t rate = musepack_rates[(le32(b.data() + 8) >> 16) & 3];
    StreamHeader header{stream_properties("Musepack SV7", false, rate, 2), at + sv7_header_size};
    // With the gapless flag (the top bit), the next 11 bits say how many samples of the
    // last frame are audio.
    const uint32_t gapless = le32(b.data() + 20);
    const uint32_t last_frame = gapless >> 20 & 0x7FF;
    uint64_t samples = uint64_t(frames) * sv7_frame_samples;
    if (frames && (gapless >> 31) && last_frame && last_frame <= sv7_frame_samples)
        samples -= sv7_frame_samples - last_frame;
    if (samples) set_sample_count(header.properties, samples);
    return header;
}

// SV8 packet sizes: 7 bits a byte, the high bit says another byte follows.
constexpr size_t max_size_bytes = 9;

bool read_varint(ByteView b, size_t& at, uint64_t& value) {
    value = 0;
    for (size_t n = 0; n < max_size_bytes && at < b.size(); ++n) {
        const uint8_t byte = b[at++];
        value = value << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) return true;
    }
    return false;
}

constexpr size_t sv8_window = 128;  // the stream header and the packets before the audio are small
constexpr uint8_t sv8_version = 8;

Result<StreamHeader> read_musepack_sv8(ByteSource& source, uint64_t at) {
    constexpr auto type = ContainerType::Musepack;
    auto w = source.read_vec(at, std::min<uint64_t>(sv8_window, source.size() - at));
    if (!w) return w.error();
    const ByteView b = *w;
    // The stream header ("SH") is the first packet after the magic number.
    if (!has_at(b, 4, "SH")) return not_a_stream(type, "no stream header packet");
    size_t p = 6;
    uint64_t packet_size = 0, samples = 0, silence = 0;
    if (!read_varint(b, p, packet_size)) return not_a_stream(type, "invalid packet size");
    const size_t fields = p + 5;  // CRC and version
    if (!source.contains(at + 4, packet_size) || b.size() < fields ||
        b[fields - 1] != sv8_version)
        return not_a_stream(type, "invalid stream header packet");
    p = fields;
    if (!read_varint(b, p, samples) || !read_varint(b, p, silence) || b.size() < p + 2 || p + 2 - 4 > packet_size)
        return not_a_stream(type, "stream header packet cut short");
    const uint32_t rate_index = b[p] >> 5;
    if (rate_index >= musepack_rates.size()) return not_a_stream(type, "unknown sample rate");
    const uint32_t rate = musepack_rates[rate_index];
    const uint8_t channels = uint8_t((b[p + 1] >> 4) + 1);
    StreamHeader header{stream_properties("Musepack SV8", false, rate, channels), at + 4 + packet_size};
    // The count includes the silence the encoder put at the beginning.
    if (samples > silence) set_sample_count(header.properties, samples - silence);
    // The audio packets start after the small ones that follow the stream header, and end
    // where the seek table starts, when a seek offset packet says where that is.
    for (size_t packet = 4; packet + 3 <= b.size();) {
        size_t q = packet + 2;
        uint64_t size = 0;
        if (!read_varint(b, q, size) || size < q - packet) break;
        if (has_at(b, packet, "AP")) {
            header.frames_offset = packet;
            break;
        }
        uint64_t seek_table = 0;
        if (has_at(b, packet, "SO") && read_varint(b, q, seek_table)) header.frames_end = packet + seek_table;
        packet += size;
    }
    return header;
}

constexpr size_t wavpack_header_size = 32;
constexpr uint16_t wavpack_oldest = 0x402, wavpack_newest = 0x410;
constexpr uint32_t wavpack_max_block = 1u << 20;
constexpr std::array<uint32_t, 15> wavpack_rates = {6000,  8000,  9600,  11025, 12000, 16000, 22050, 24000,
                                                    32000, 44100, 48000, 64000, 88200, 96000, 192000};
constexpr uint32_t wavpack_mono = 4, wavpack_hybrid = 8, wavpack_float = 0x80, wavpack_dsd = 0x80000000;
constexpr uint16_t wavpack_long_count = 0x410;

// The first block's metadata sub-blocks, up to its audio: a channel count past stereo and
// a sample rate outside the header's table stand there. Each sub-block: an id (0x80: a
// 3-byte size follows, else 1 byte; 0x40: the last byte is padding), its size in words.
// DSD audio: the header's rate and counts are of bytes (8 one-bit samples each), and the
// DSD sub-block's first byte is the power of two the rate is further multiplied by.
constexpr size_t wavpack_metadata_window = 4096;
constexpr uint8_t wavpack_channel_info = 0x0D, wavpack_sample_rate = 0x27, wavpack_audio = 0x0A, wavpack_dsd_audio = 0x0E;
constexpr uint8_t wavpack_max_dsd_power = 8;

struct WavPackMetadata {
    uint8_t channels = 0;
    uint32_t sample_rate = 0;
    std::optional<uint8_t> dsd_power;
};

WavPackMetadata read_wavpack_metadata(ByteView b) {
    WavPackMetadata found;
    for (size_t at = wavpack_header_size; at + 2 <= b.size();) {
        const uint8_t id = b[at];
        const bool large = id & 0x80;
        if (large && b.size() - at < 4) return found;
        const uint64_t words = large ? uint64_t(b[at + 1]) | uint64_t(b[at + 2]) << 8 | uint64_t(b[at + 3]) << 16 : b[at + 1];
        const size_t data = at + (large ? 4 : 2);
        const uint64_t length = words * 2 - ((id & 0x40) && words ? 1 : 0);
        const uint8_t function = id & 0x3F;
        if (function == wavpack_audio || data >= b.size()) return found;
        // The audio sub-block may run past the window: only its first byte is needed.
        if (function == wavpack_dsd_audio) {
            if (length >= 1) found.dsd_power = b[data];
            return found;
        }
        if (length > b.size() - data) return found;
        if (function == wavpack_channel_info && length >= 1 && b[data] > 0) found.channels = b[data];
        if (function == wavpack_sample_rate && length >= 3 && found.sample_rate == 0)
            found.sample_rate = uint32_t(b[data]) | uint32_t(b[data + 1]) << 8 | uint32_t(b[data + 2]) << 16;
        at = data + words * 2;
    }
    return found;
}

Result<StreamHeader> read_wavpack(ByteSource& source, uint64_t at) {
    constexpr auto type = ContainerType::WavPack;
    auto h = source.read_vec(at, wavpack_header_size);
    if (!h) return not_a_stream(type, "block header cut short");
    const ByteView b = *h;
    const uint64_t block_size = le32(b.data() + 4);  // the block less its first 8 bytes
    const uint16_t version = le16(b.data() + 8);
    if (block_size < wavpack_header_size - 8 || block_size > wavpack_max_block || !source.contains(at + 8, block_size))
        return not_a_stream(type, "invalid block size");
    if (version < wavpack_oldest || version > wavpack_newest) return not_a_stream(type, "unknown version");
    const uint32_t samples = le32(b.data() + 12), block_samples = le32(b.data() + 20), flags = le32(b.data() + 24);
    const uint32_t rate_index = (flags >> 23) & 0xF;
    uint32_t rate = rate_index < wavpack_rates.size() ? wavpack_rates[rate_index] : 0;
    const uint8_t channels = flags & wavpack_mono ? 1 : 2;
    auto window = source.read_vec(at, std::min<uint64_t>(8 + block_size, wavpack_metadata_window));
    if (!window) return window.error();
    const WavPackMetadata metadata = read_wavpack_metadata(*window);
    if (metadata.sample_rate && rate == 0) rate = metadata.sample_rate;
    // DSD: each stored sample is a byte of 8 one-bit samples, at the header's rate times
    // the DSD block's power of two (DSD64: 88200 Hz and 4, 2822400 one-bit samples a second).
    // Without a power it can read, the rate is not known.
    const bool dsd = flags & wavpack_dsd;
    const bool dsd_known = metadata.dsd_power && *metadata.dsd_power <= wavpack_max_dsd_power;
    const uint32_t sample_scale = dsd ? 8 : 1;
    uint64_t sample_rate = !dsd ? rate : dsd_known ? uint64_t(rate) * (8u << *metadata.dsd_power) : 0;
    if (sample_rate > UINT32_MAX) sample_rate = 0;
    // A hybrid stream is lossy unless its correction file is played with it.
    StreamHeader header{stream_properties("WavPack", !(flags & wavpack_hybrid), uint32_t(sample_rate), channels),
                        at + 8 + block_size};
    if (metadata.channels) header.properties.channels = metadata.channels;
    header.properties.bits_per_sample = dsd ? 1 : flags & wavpack_float ? 32 : uint8_t((flags & 3) + 1) * 8;
    // All ones: the encoder did not know the length. Newer versions keep 8 more bits apart.
    if (samples != UINT32_MAX) {
        const uint64_t high = version >= wavpack_long_count ? uint64_t(b[11]) << 32 : 0;
        if (high | samples) set_sample_count(header.properties, (high | samples) * sample_scale);
    }
    header.samples_per_byte = double(block_samples) * sample_scale / double(block_size + 8);
    return header;
}

}  // namespace

void finish_stream_properties(StreamHeader& header, uint64_t stream_bytes) {
    AudioProperties& p = header.properties;
    if (p.sample_count && header.declared_bytes > stream_bytes)
        set_sample_count(p, uint64_t(double(p.sample_count) * double(stream_bytes) / double(header.declared_bytes)), true);
    else if (!p.sample_count && header.samples_per_byte > 0)
        set_sample_count(p, uint64_t(double(stream_bytes) * header.samples_per_byte), true);
    // Over the audio frames alone, where the header says where they lie.
    const uint64_t end = header.frames_end > header.frames_offset ? std::min(stream_bytes, header.frames_end) : stream_bytes;
    set_bitrate(p, end - std::min(end, header.frames_offset));
}

Result<StreamHeader> read_stream_header(ByteSource& source, ContainerType type, uint64_t offset) {
    if (offset > source.size()) return not_a_stream(type, "no stream");
    switch (type) {
        case ContainerType::Ape: return read_monkeys_audio(source, offset);
        case ContainerType::WavPack: return read_wavpack(source, offset);
        case ContainerType::Musepack: {
            auto magic = source.read_vec(offset, std::min<uint64_t>(4, source.size() - offset));
            if (!magic) return magic.error();
            if (has_at(*magic, 0, "MPCK")) return read_musepack_sv8(source, offset);
            if (has_at(*magic, 0, "MP+")) return read_musepack_sv7(source, offset);
            return not_a_stream(type, "no stream header");
        }
        default: return parse_error("not a stream of this family");
    }
}

}  // namespace melotag::engine
