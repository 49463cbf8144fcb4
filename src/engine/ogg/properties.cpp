#include "properties.h"

#include <algorithm>
#include <optional>

#include "engine/flac/streaminfo.h"

namespace melotag::engine {

namespace {

constexpr uint64_t opus_rate = 48000;
// Header pages past the identification and comment headers are read up to this far on.
constexpr uint64_t header_reach = 1 << 20;
// The last page is searched for in the file's last block, then in a larger one.
constexpr uint64_t tail_blocks[] = {64 * 1024, 256 * 1024};

// What the identification header says, and how to count the samples of an audio packet.
struct Stream {
    AudioProperties properties;
    size_t header_packets = 0;
    uint64_t pre_skip = 0;              // Opus
    uint64_t samples_per_packet = 0;    // Speex
    uint32_t short_block = 0, long_block = 0;  // Vorbis
    std::vector<bool> long_modes;               // Vorbis: the block flag of each mode
};

std::optional<Stream> identify(ContainerType type, ByteView id) {
    Stream s;
    AudioProperties& p = s.properties;
    p.lossless = false;
    switch (type) {
        case ContainerType::Vorbis:
            if (id.size() < 30) return std::nullopt;
            p.codec = "Vorbis";
            p.channels = id[11];
            p.sample_rate = le32(&id[12]);
            s.short_block = 1u << (id[28] & 0x0F);
            s.long_block = 1u << (id[28] >> 4);
            s.header_packets = 3;
            break;
        case ContainerType::Opus:
            if (id.size() < 19) return std::nullopt;
            p.codec = "Opus";
            p.channels = id[9];
            // Opus always decodes at 48 kHz; the input rate it stores is only a hint.
            p.sample_rate = opus_rate;
            s.pre_skip = le16(&id[10]);
            s.header_packets = 2;
            break;
        case ContainerType::OggFlac: {
            // The mapping header (0x7F "FLAC", version, header count, "fLaC"), then STREAMINFO.
            constexpr size_t streaminfo_at = 13 + 4;
            if (id.size() < streaminfo_at + streaminfo_length) return std::nullopt;
            p = streaminfo_properties(&id[streaminfo_at]);
            if (p.sample_count) set_sample_count(p, p.sample_count);
            // A count of 0 means unknown: then the comment is taken to be the last header.
            s.header_packets = 1 + std::max<size_t>(be16(&id[7]), 1);
            break;
        }
        default:
            if (id.size() < 72) return std::nullopt;
            p.codec = "Speex";
            p.sample_rate = le32(&id[36]);
            p.channels = uint8_t(std::min<uint32_t>(le32(&id[48]), 255));
            s.samples_per_packet = uint64_t(le32(&id[56])) * std::max<uint32_t>(le32(&id[64]), 1);
            s.header_packets = 2 + std::min<uint32_t>(le32(&id[68]), 16);
            break;
    }
    return s;
}

// Bits as Vorbis packs them: from the least significant bit of each byte on.
uint32_t bits_at(ByteView b, uint64_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++at) value |= uint32_t(b[at >> 3] >> (at & 7) & 1) << i;
    return value;
}

// The modes stand last in the setup header, each 41 bits (a block flag, two 16-bit zero
// fields, a mapping), after a 6-bit count and before the framing bit: read back from the
// framing bit, the longest run of modes whose count precedes it is taken.
std::vector<bool> vorbis_modes(ByteView setup) {
    size_t last = setup.size();
    while (last > 0 && setup[last - 1] == 0) --last;
    if (last == 0) return {};
    int top = 7;
    while (!(setup[last - 1] >> top & 1)) --top;
    const uint64_t framing = (last - 1) * 8 + uint64_t(top);
    std::vector<bool> flags;  // from the last mode back
    std::vector<bool> best;
    uint64_t at = framing;
    while (at >= 41 + 6 && flags.size() < 64) {
        at -= 41;
        if (bits_at(setup, at + 1, 16) != 0 || bits_at(setup, at + 17, 16) != 0) break;
        flags.push_back(bits_at(setup, at, 1));
        if (bits_at(setup, at - 6, 6) + 1 == flags.size()) best.assign(flags.rbegin(), flags.rend());
    }
    return best;
}

int bit_width(size_t count) {
    int bits = 0;
    while (count > (size_t(1) << bits)) ++bits;
    return bits;
}

// The samples one audio packet adds, or nullopt when it cannot be told.
std::optional<uint64_t> opus_samples(ByteView packet) {
    if (packet.empty()) return std::nullopt;
    const uint8_t config = packet[0] >> 3;
    static constexpr uint32_t silk[] = {480, 960, 1920, 2880}, hybrid[] = {480, 960}, celt[] = {120, 240, 480, 960};
    const uint32_t frame = config < 12 ? silk[config & 3] : config < 16 ? hybrid[config & 1] : celt[config & 3];
    uint32_t frames = 1;
    switch (packet[0] & 3) {
        case 0: break;
        case 1: case 2: frames = 2; break;
        default:
            if (packet.size() < 2) return std::nullopt;
            frames = packet[1] & 0x3F;
    }
    return uint64_t(frame) * frames;
}

// The granule position at which the stream's audio starts: the first audio page's, less
// the samples of the packets that end on it. Vorbis counts each packet's samples from its
// block size and the one before; the stream's first packet gives none.
std::optional<uint64_t> audio_start(const Stream& stream, ContainerType type, const std::vector<OggPacket>& packets,
                                    size_t first_audio) {
    const size_t page = packets[first_audio].last_page;
    const uint64_t granule = packets[first_audio].granule;
    uint64_t samples = 0;
    std::optional<uint32_t> previous;
    const int mode_bits = bit_width(stream.long_modes.size());
    for (size_t i = first_audio; i < packets.size() && packets[i].last_page == page; ++i) {
        const ByteView data = packets[i].data;
        if (type == ContainerType::Opus) {
            auto n = opus_samples(data);
            if (!n) return std::nullopt;
            samples += *n;
        } else if (type == ContainerType::Speex) {
            samples += stream.samples_per_packet;
        } else {
            if (stream.long_modes.empty() || data.empty() || (data[0] & 1)) return std::nullopt;
            const uint32_t mode = data[0] >> 1 & ((1u << mode_bits) - 1);
            if (mode >= stream.long_modes.size()) return std::nullopt;
            const uint32_t block = stream.long_modes[mode] ? stream.long_block : stream.short_block;
            if (previous) samples += *previous / 4 + block / 4;
            previous = block;
        }
    }
    // A first page that ends before its packets' samples asks for the first ones to be
    // dropped: the audio starts at zero.
    return granule > samples ? granule - samples : 0;
}

struct LastPage {
    uint64_t granule = 0;
    uint32_t sequence = 0;
    uint64_t segments = 0, body = 0;
};

// The stream's last page with a granule position in `b` (the file from `offset`), its CRC
// checked, at or after `not_before`.
std::optional<LastPage> last_page_in(ByteView b, uint64_t offset, uint32_t serial, uint64_t not_before) {
    for (size_t at = b.size() >= ogg_header_length ? b.size() - ogg_header_length + 1 : 0; at-- > 0;) {
        if (offset + at < not_before) break;
        if (!has_at(b, at, "OggS") || b[at + 4] != 0 || le32(&b[at + 14]) != serial) continue;
        const size_t segments = b[at + 26];
        if (b.size() - at < ogg_header_length + segments) continue;
        size_t length = ogg_header_length + segments;
        for (size_t i = 0; i < segments; ++i) length += b[at + ogg_header_length + i];
        const uint64_t granule = le64(&b[at + 6]);
        if (length > b.size() - at || granule == ogg_no_granule) continue;
        ByteVec page(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length));
        const uint32_t stored = le32(page.data() + 22);
        store_le32(page.data() + 22, 0);
        if (ogg_crc(page) == stored) return LastPage{granule, le32(&b[at + 18]), segments, length - ogg_header_length - segments};
    }
    return std::nullopt;
}

std::optional<LastPage> last_page(ByteSource& source, uint32_t serial, uint64_t not_before) {
    uint64_t searched = 0;
    for (uint64_t block : tail_blocks) {
        const uint64_t length = std::min(block, source.size());
        if (length <= searched) break;
        const uint64_t offset = source.size() - length;
        auto bytes = source.read_vec(offset, length);
        if (!bytes) return std::nullopt;
        if (auto page = last_page_in(*bytes, offset, serial, not_before)) return page;
        searched = length;
    }
    return std::nullopt;
}

// The packets' bytes among the audio pages' `bytes`, less the page headers: the pages are
// counted by their sequence numbers, and their lacing is taken to be as dense as on the
// first and the last page.
uint64_t payload_bytes(uint64_t bytes, const OggPage& first, const LastPage& last) {
    if (last.sequence < first.sequence) return bytes;
    const uint64_t pages = uint64_t(last.sequence - first.sequence) + 1;
    if (bytes <= pages * ogg_header_length) return 0;
    const double lacing = double(first.lacing.size() + last.segments) / double(first.body_length + last.body + 1);
    return uint64_t(double(bytes - pages * ogg_header_length) / (1 + lacing));
}

}  // namespace

AudioProperties read_ogg_properties(ByteSource& source, ContainerType type, const OggStreamStart& start) {
    std::vector<OggPage>& pages = *start.pages;
    PacketAssembler& assembler = *start.assembler;
    if (pages.empty() || assembler.packets().empty()) return {};
    auto stream = identify(type, assembler.packets()[0].data);
    if (!stream) return {};
    AudioProperties& properties = stream->properties;
    const uint32_t serial = pages.front().serial;

    // On through the remaining header pages to the first page on which audio ends.
    for (uint64_t offset = start.next_page; assembler.packets().size() <= stream->header_packets;) {
        if (offset - start.next_page > header_reach) return properties;
        auto page = next_page(source, offset, header_reach);
        if (!page || !*page) return properties;
        offset = (*page)->end();
        if ((*page)->serial != serial) continue;
        auto body = read_page_body(source, **page);
        if (!body || !assembler.add(**page, *body)) return properties;
        pages.push_back(std::move(**page));
    }
    const auto& packets = assembler.packets();
    if (type == ContainerType::Vorbis) stream->long_modes = vorbis_modes(packets[2].data);
    const size_t first_audio = stream->header_packets;
    const OggPage& first_page = pages[packets[first_audio].first_page];
    const OggPage& first_end = pages[packets[first_audio].last_page];

    // On a stream's only audio page, the granule position may end the audio early instead.
    // FLAC's granule positions are sample numbers from the start.
    const bool only_page = first_end.flags & ogg_last;
    auto first = only_page || type == ContainerType::OggFlac ? std::optional<uint64_t>(0)
                                                             : audio_start(*stream, type, packets, first_audio);
    auto last = last_page(source, serial, first_page.offset);
    if (!first || !last) return properties;
    const uint64_t skipped = *first + stream->pre_skip;
    // STREAMINFO's count, where FLAC has one, stands; the pages give it where it is missing.
    // No packet of these codecs codes more than 65535 samples, nor takes less than a byte: a
    // granule beyond what the file's bytes could hold is damage, not a length.
    constexpr uint64_t max_packet_samples = 65535;
    const uint64_t audio_bytes = source.size() - first_page.offset;
    if (!properties.sample_count && last->granule > skipped &&
        (last->granule - skipped) / max_packet_samples <= audio_bytes)
        set_sample_count(properties, last->granule - skipped);
    set_bitrate(properties, payload_bytes(audio_bytes, first_page, *last));
    return properties;
}

}  // namespace melotag::engine
