// The audio properties of MP4 files: the codec from the sample description and its
// decoder configuration, the media duration less the edit list's priming, the bitrate
// from the sample sizes, files cut short, and malformed tables.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "engine_helpers.h"

using namespace engine_helpers;

namespace {

ByteVec hex(std::string_view text) {
    ByteVec out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

ByteVec be16_bytes(uint16_t v) {
    ByteVec out;
    put_be16(out, v);
    return out;
}

// The fixed fields of an audio sample entry (version 0).
ByteVec entry_fields(uint16_t channels, uint16_t bits, uint32_t rate) {
    return cat({ByteVec(6, 0), be16_bytes(1), ByteVec(8, 0), be16_bytes(channels), be16_bytes(bits), ByteVec(4, 0),
                be32_bytes(rate << 16)});
}

// One descriptor of an "esds": tag, one-byte length, contents.
ByteVec descriptor(uint8_t tag, const ByteVec& body) { return cat({ByteVec{tag, uint8_t(body.size())}, body}); }

ByteVec mp4a(const ByteVec& asc, uint16_t channels = 2, uint32_t rate = 44100, uint32_t average = 32000) {
    const ByteVec config = descriptor(0x04, cat({ByteVec{0x40, 0x15, 0, 0, 0}, be32_bytes(average), be32_bytes(average),
                                                 descriptor(0x05, asc)}));
    const ByteVec es = descriptor(0x03, cat({ByteVec{0, 1, 0}, config, descriptor(0x06, {2})}));
    return atom("mp4a", cat({entry_fields(channels, 16, rate), atom("esds", cat({be32_bytes(0), es}))}));
}

ByteVec elst(std::vector<std::pair<uint32_t, int32_t>> edits) {
    ByteVec body = cat({be32_bytes(0), be32_bytes(uint32_t(edits.size()))});
    for (auto [duration, media_time] : edits) append(body, cat({be32_bytes(duration), be32_bytes(uint32_t(media_time)), be32_bytes(0x10000)}));
    return body;
}

struct Track {
    ByteVec entry = mp4a(hex("1210"));
    uint32_t media_scale = 44100;
    uint32_t media_duration = 45124;
    std::optional<ByteVec> elst_body;
    bool stsz = true;
    uint32_t samples = 44, sample_size = 100;
    std::optional<uint32_t> chunk_offset;  // default: the start of the mdat's body
};

// A whole file: ftyp, moov with one sound track (one chunk of all samples), mdat.
ByteVec mp4_file(const Track& t) {
    const ByteVec ftyp = atom("ftyp", bytes_of("M4A \0\0\0\0M4A mp42"));
    auto moov_with = [&](uint32_t offset) {
        const ByteVec mvhd = atom("mvhd", cat({be32_bytes(0), ByteVec(8, 0), be32_bytes(1000), be32_bytes(0), ByteVec(80, 0)}));
        const ByteVec mdhd = atom("mdhd", cat({be32_bytes(0), ByteVec(8, 0), be32_bytes(t.media_scale), be32_bytes(t.media_duration), ByteVec(4, 0)}));
        const ByteVec hdlr = atom("hdlr", cat({be32_bytes(0), be32_bytes(0), bytes_of("soun"), ByteVec(13, 0)}));
        ByteVec stbl = atom("stsd", cat({be32_bytes(0), be32_bytes(1), t.entry}));
        append(stbl, atom("stsc", cat({be32_bytes(0), be32_bytes(1), be32_bytes(1), be32_bytes(t.samples), be32_bytes(1)})));
        if (t.stsz) append(stbl, atom("stsz", cat({be32_bytes(0), be32_bytes(t.sample_size), be32_bytes(t.samples)})));
        append(stbl, atom("stco", cat({be32_bytes(0), be32_bytes(1), be32_bytes(offset)})));
        ByteVec trak;
        if (t.elst_body) append(trak, atom("edts", atom("elst", *t.elst_body)));
        append(trak, atom("mdia", cat({mdhd, hdlr, atom("minf", atom("stbl", stbl))})));
        return atom("moov", cat({mvhd, atom("trak", trak)}));
    };
    const uint32_t mdat_body = uint32_t(ftyp.size() + moov_with(0).size() + 8);
    return cat({ftyp, moov_with(t.chunk_offset.value_or(mdat_body)), atom("mdat", ByteVec(size_t(t.samples) * t.sample_size, 0))});
}

AudioProperties properties_of(const ByteVec& bytes) { return parsed(bytes).properties; }

}  // namespace

TEST_CASE("mp4 properties of the encoded fixtures") {
    struct Row {
        const char* file;
        const char* codec;
        bool lossless;
        uint32_t rate;
        uint8_t channels, bits;
        uint64_t samples;
    };
    const Row rows[] = {
        // The edit list skips the encoder's 1024 samples of priming.
        {"aac-edit.m4a", "AAC LC", false, 44100, 2, 0, 44100},
        {"alac16.m4a", "ALAC", true, 8000, 1, 16, 4000},
        // 96 kHz does not fit the sample entry's 16-bit rate: the decoder's cookie has it.
        {"alac24.m4a", "ALAC", true, 96000, 2, 24, 4800},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.file);
        const AudioProperties p = properties_of(read_fixture(std::string("mp4/") + row.file));
        CHECK(p.codec == row.codec && p.lossless == row.lossless);
        CHECK(p.sample_rate == row.rate && p.channels == row.channels && p.bits_per_sample == row.bits);
        CHECK(p.sample_count == row.samples && !p.duration_estimated);
        CHECK(p.bitrate > 0);
    }
}

TEST_CASE("mp4 names the codec from the decoder configuration, SBR and PS included") {
    struct Row {
        const char* asc;
        const char* codec;
        uint32_t rate;  // of the decoded output
        uint8_t channels;
    };
    const Row rows[] = {
        {"1210", "AAC LC", 44100, 2},
        {"0a10", "AAC Main", 44100, 2},
        {"2210", "AAC LTP", 44100, 2},
        // The extension after the core's configuration, with SBR off (as some encoders write it) and on.
        {"121056e500", "AAC LC", 44100, 2},
        {"139056e5a0", "HE-AAC", 44100, 2},
        {"139056e5a54880", "HE-AACv2", 44100, 2},
        // SBR and PS as object types of their own, the core's type after them.
        {"2b920800", "HE-AAC", 44100, 2},
        {"eb8a0800", "HE-AACv2", 44100, 2},
        // Cut short: the core's type stands.
        {"13", "AAC LC", 44100, 2},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.asc);
        // The sample entry gives the core's rate and one channel; the configuration wins where it says more.
        Track t;
        t.entry = mp4a(hex(row.asc), 0, 22050);
        const AudioProperties p = properties_of(mp4_file(t));
        CHECK(p.codec == row.codec && p.lossless == false);
        CHECK(p.sample_rate == (std::string_view(row.asc).size() > 2 ? row.rate : 22050));
        CHECK(p.channels == (std::string_view(row.asc).size() > 2 ? row.channels : 0));
    }
}

TEST_CASE("mp4 names other sample entries plainly, with the bit depth and rate of lossless ones") {
    // FLAC's configuration: version and flags, a last-block header, STREAMINFO at 96 kHz,
    // 3 channels, 24 bits.
    ByteVec streaminfo(34, 0);
    streaminfo[10] = 0x17, streaminfo[11] = 0x70, streaminfo[12] = 0x05, streaminfo[13] = 0x70;
    const ByteVec dfla = cat({be32_bytes(0), ByteVec{0x80, 0, 0, 34}, streaminfo});
    struct Row {
        const char* name;
        ByteVec entry;
        const char* codec;
        std::optional<bool> lossless;
        uint32_t rate;
        uint8_t channels, bits;
    };
    const Row rows[] = {
        {"FLAC", atom("fLaC", cat({entry_fields(2, 16, 0), atom("dfLa", dfla)})), "FLAC", true, 96000, 3, 24},
        {"Opus", atom("Opus", entry_fields(2, 16, 48000)), "Opus", false, 48000, 2, 0},
        {"AC-3", atom("ac-3", entry_fields(6, 16, 48000)), "AC-3", false, 48000, 6, 0},
        {"E-AC-3", atom("ec-3", entry_fields(2, 16, 48000)), "E-AC-3", false, 48000, 2, 0},
        {"PCM", atom("sowt", entry_fields(2, 16, 44100)), "PCM", true, 44100, 2, 16},
        {"float", atom("fl32", entry_fields(1, 32, 44100)), "IEEE float", true, 44100, 1, 32},
        {"unknown", atom("zzzz", entry_fields(2, 16, 44100)), "", std::nullopt, 44100, 2, 0},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.name);
        Track t;
        t.entry = row.entry;
        const AudioProperties p = properties_of(mp4_file(t));
        CHECK(p.codec == row.codec && p.lossless == row.lossless);
        CHECK(p.sample_rate == row.rate && p.channels == row.channels && p.bits_per_sample == row.bits);
    }
}

TEST_CASE("mp4 duration is the media's less the priming, within what the only edit plays") {
    struct Row {
        const char* name;
        std::optional<ByteVec> elst;
        uint64_t samples;
    };
    const Row rows[] = {
        {"no edit list", std::nullopt, 45124},
        {"priming and play length", elst({{1000, 1024}}), 44100},
        {"an empty edit first", elst({{500, -1}, {900, 2112}}), 39690},
        {"priming only", elst({{0, 2112}}), 45124 - 2112},
        {"two edits that play: no play length", elst({{100, 1024}, {100, 30000}}), 45124 - 1024},
        {"priming past the end", elst({{1000, 50000}}), 0},
        {"more edits than the table holds", cat({be32_bytes(0), be32_bytes(0xFFFFFFFF), be32_bytes(1000), be32_bytes(1024)}), 45124},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.name);
        Track t;
        t.elst_body = row.elst;
        const AudioProperties p = properties_of(mp4_file(t));
        CHECK(p.sample_count == row.samples && !p.duration_estimated);
        CHECK(p.duration_ms == row.samples * 1000 / 44100);
    }
    // A media time scale other than the rate.
    Track coarse;
    coarse.media_scale = 1000;
    coarse.media_duration = 2500;
    CHECK(properties_of(mp4_file(coarse)).sample_count == 110250);
}

TEST_CASE("mp4 bitrate is the sample sizes over the duration, or the configuration's average without them") {
    Track t;
    t.elst_body = elst({{1000, 1024}});
    const AudioProperties sized = properties_of(mp4_file(t));
    CHECK(sized.bitrate == 35200);  // 44 samples of 100 bytes in one second
    t.stsz = false;
    const AudioProperties unsized = properties_of(mp4_file(t));
    CHECK(unsized.bitrate == 32000 && unsized.sample_count == 44100);
}

TEST_CASE("mp4 estimates the duration of a file cut short from the samples still there") {
    // The encoded fixture cut in the middle of its audio (a decoder gets 22528 samples).
    ByteVec cut = read_fixture("mp4/aac-edit.m4a");
    cut.resize(3000);
    const AudioProperties p = properties_of(cut);
    CHECK(p.duration_estimated && p.sample_count + 1024 >= 22528 && p.sample_count <= 22528 + 1024);
    CHECK(p.bitrate > 28000 && p.bitrate < 36000);
    // A chunk past the end: nothing is there.
    Track t;
    t.chunk_offset = 1 << 20;
    const AudioProperties gone = properties_of(mp4_file(t));
    CHECK(!gone.duration_estimated && gone.sample_count == 0 && gone.bitrate == 0);
}

TEST_CASE("mp4 malformed sample descriptions and tables leave properties absent") {
    struct Row {
        const char* name;
        ByteVec entry;
    };
    const ByteVec fields = entry_fields(2, 16, 44100);
    const Row rows[] = {
        {"entry shorter than its fixed fields", atom("mp4a", ByteVec(20, 0))},
        {"esds descriptor longer than the atom", atom("mp4a", cat({fields, atom("esds", cat({be32_bytes(0), ByteVec{0x03, 0x7F, 0, 1}}))}))},
        {"esds length of five continued bytes", atom("mp4a", cat({fields, atom("esds", cat({be32_bytes(0), ByteVec{0x04, 0x80, 0x80, 0x80, 0x80, 0x80}}))}))},
        {"esds without a decoder configuration", atom("mp4a", cat({fields, atom("esds", cat({be32_bytes(0), descriptor(0x03, {0, 1, 0})}))}))},
        {"alac cookie cut short", atom("alac", cat({fields, atom("alac", ByteVec(10, 0))}))},
        {"unknown codec", atom("zzzz", fields)},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.name);
        Track t;
        t.entry = row.entry;
        const AudioProperties p = properties_of(mp4_file(t));
        CHECK(p.bits_per_sample == 0);
        CHECK(p.codec.empty() || p.codec == "ALAC");
        CHECK(p.sample_rate == 44100 || (p.sample_rate == 0 && p.sample_count == 0));
    }
    // A sample size table that claims more entries than it holds: no bitrate from it.
    Track t;
    t.sample_size = 0;
    t.samples = 0x40000000;
    const AudioProperties p = properties_of(mp4_file(t));
    CHECK(p.sample_count == 45124 && p.bitrate == 32000);
}

TEST_CASE("mp4 fragmented files count the durations and sizes of their track runs") {
    const ByteVec file = read_fixture("mp4/fragmented.mp4");
    const AudioProperties p = properties_of(file);
    // Three samples of 1024, 1024 and 576; 352, 315 and 234 bytes.
    CHECK(p.sample_count == 2624 && !p.duration_estimated);
    CHECK(p.bitrate == uint32_t(901 * 8 / 0.328 + 0.5));

    // A run without its own durations takes the fragment's default (1024 here).
    ByteVec defaults = file;
    const ByteVec trun = bytes_of("trun");
    const auto at = std::search(defaults.begin(), defaults.end(), trun.begin(), trun.end());
    CHECK(at != defaults.end());
    if (at != defaults.end()) {
        at[6] = 0x02;  // flags 0x201: data offset and sizes only
        CHECK(properties_of(defaults).sample_count == 3 * 1024);
    }

    // Runs of 2^32 - 1 samples of the longest default duration add up to no length.
    ByteVec endless = file;
    const ByteVec tfhd = bytes_of("tfhd");
    const auto header = std::search(endless.begin(), endless.end(), tfhd.begin(), tfhd.end());
    const auto run = std::search(endless.begin(), endless.end(), trun.begin(), trun.end());
    CHECK(header != endless.end() && run != endless.end());
    if (header != endless.end() && run != endless.end()) {
        std::fill_n(header + 4 + 16, 4, 0xFF);  // the default duration
        const uint8_t flags_and_count[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};  // data offset only; the count
        std::copy(std::begin(flags_and_count), std::end(flags_and_count), run + 4);
        const AudioProperties none = properties_of(endless);
        CHECK(none.sample_count == 0 && none.duration_seconds == 0 && none.bitrate == 0 && none.sample_rate == 8000);
    }

    // Cut inside the media data: the fragments read so far, as an estimate.
    ByteVec cut = file;
    cut.resize(cut.size() - 300);
    const AudioProperties estimate = properties_of(cut);
    CHECK(estimate.sample_count == 2624 && estimate.duration_estimated);
}
