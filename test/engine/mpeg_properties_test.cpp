// The audio properties of MPEG audio and ADTS streams: stored frame counts with the
// encoder's delay and padding, constant-bitrate streams counted from their size, walks
// over the frames of the others, and cut or hostile headers.
#include <string>

#include "check.h"
#include "engine/id3/v2.h"
#include "engine_helpers.h"

using namespace engine_helpers;

namespace {

constexpr uint32_t frame_samples = 1152;

// An MPEG-1 Layer III frame at 44.1 kHz with bitrate index `index`: a header and zeros.
ByteVec mp3_frame(unsigned index, bool mono = false) {
    static constexpr uint32_t kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    ByteVec frame(index ? 144 * kbps[index] * 1000 / 44100 : 64, 0);
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    frame[2] = uint8_t(index << 4);
    frame[3] = mono ? 0xC0 : 0x00;
    return frame;
}

ByteVec frames(unsigned index, size_t count) {
    ByteVec out;
    for (size_t i = 0; i < count; ++i) append(out, mp3_frame(index));
    return out;
}

struct XingFields {
    const char* name = "Xing";
    std::optional<uint32_t> frames;
    std::optional<uint32_t> bytes;
    const char* encoder = "LAME3.100";  // nullptr: no encoder extension
    uint32_t delay = 0, padding = 0;
};

// A stereo 128 kbit/s frame holding a Xing/Info header (with a TOC) and, when named, the
// encoder's extension with its delay and padding.
ByteVec xing_frame(const XingFields& f) {
    ByteVec frame = mp3_frame(9);
    ByteVec h;
    append(h, std::string_view(f.name));
    put_be32(h, (f.frames ? 1 : 0) | (f.bytes ? 2 : 0) | 4);
    if (f.frames) put_be32(h, *f.frames);
    if (f.bytes) put_be32(h, *f.bytes);
    h.resize(h.size() + 100, 0);
    if (f.encoder) {
        ByteVec ext(24, 0);
        std::copy_n(f.encoder, 9, ext.begin());
        ext[21] = uint8_t(f.delay >> 4);
        ext[22] = uint8_t((f.delay & 0x0F) << 4 | f.padding >> 8);
        ext[23] = uint8_t(f.padding);
        append(h, ext);
    }
    std::copy(h.begin(), h.end(), frame.begin() + 4 + 32);
    return frame;
}

// An ADTS frame: `profile` 0 to 3, 44.1 kHz, `channels`, `blocks` raw data blocks.
ByteVec adts_frame(unsigned profile, unsigned channels, unsigned blocks, size_t length = 100) {
    ByteVec frame(length, 0);
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    frame[2] = uint8_t(profile << 6 | 4 << 2 | channels >> 2);
    frame[3] = uint8_t((channels & 3) << 6 | length >> 11);
    frame[4] = uint8_t(length >> 3);
    frame[5] = uint8_t((length & 7) << 5 | 0x1F);
    frame[6] = uint8_t(0xFC | (blocks - 1));
    return frame;
}

AudioProperties properties_of(const ByteVec& bytes) { return parsed(bytes).properties; }

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

TEST_CASE("mpeg properties of the encoded fixtures equal the decoded sample counts") {
    // The counts are what a decoder gives for each file (within a frame where the
    // stream has no header that stores it exactly).
    struct Row {
        const char* file;
        const char* codec;
        uint32_t rate;
        uint8_t channels;
        uint64_t samples;
        uint32_t tolerance;
        bool estimated;
    };
    const Row rows[] = {
        {"cbr-info.mp3", "MPEG-1 Layer 3", 44100, 2, 44100, 0, false},
        {"cbr-plain.mp3", "MPEG-1 Layer 3", 48000, 1, 49536, 0, false},
        {"vbr-xing.mp3", "MPEG-1 Layer 3", 44100, 1, 52920, 0, false},
        {"vbr-plain.mp3", "MPEG-1 Layer 3", 44100, 1, 54144, 0, false},
        {"mpeg2-mono.mp3", "MPEG-2 Layer 3", 22050, 1, 22050, 0, false},
        {"mpeg2-stereo.mp3", "MPEG-2 Layer 3", 24000, 2, 24000, 0, false},
        {"mpeg25.mp3", "MPEG-2.5 Layer 3", 8000, 1, 8000, 0, false},
        {"layer2.mp2", "MPEG-1 Layer 2", 32000, 2, 16128, 0, false},
        {"truncated.mp3", "MPEG-1 Layer 3", 44100, 1, 27695, 1152, true},
        {"lc.aac", "AAC LC", 44100, 2, 46080, 0, false},
        {"main.aac", "AAC Main", 22050, 1, 23552, 0, false},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.file);
        const AudioProperties p = properties_of(read_fixture(std::string("mpeg/") + row.file));
        CHECK(p.codec == row.codec && p.lossless == false);
        CHECK(p.sample_rate == row.rate && p.channels == row.channels && p.bits_per_sample == 0);
        CHECK(distance(p.sample_count, row.samples) <= row.tolerance);
        CHECK(p.duration_estimated == row.estimated);
        CHECK(p.duration_seconds == double(p.sample_count) / row.rate);
        CHECK(p.duration_ms == p.sample_count * 1000 / row.rate);
        CHECK(p.bitrate > 0);
    }
}

TEST_CASE("mpeg counts from a Xing, Info or VBRI header, less the encoder's delay and padding") {
    const ByteVec audio = frames(9, 40);
    const uint64_t audio_bytes = audio.size();
    struct Row {
        const char* name;
        ByteVec first;
        uint64_t samples;
    };
    const uint32_t stream_bytes = uint32_t(audio_bytes + 417);
    ByteVec vbri = mp3_frame(9);
    const uint8_t vbri_fields[] = {'V', 'B', 'R', 'I', 0, 1, 0x04, 0x40, 0, 75, 0, 0, 0x43, 0x21, 0, 0, 0, 40};
    std::copy(std::begin(vbri_fields), std::end(vbri_fields), vbri.begin() + 36);
    const Row rows[] = {
        {"xing with delay and padding", xing_frame({.frames = 40, .bytes = stream_bytes, .delay = 576, .padding = 1000}),
         40 * frame_samples - 1576},
        {"info without the byte count", xing_frame({.name = "Info", .frames = 40, .delay = 576, .padding = 900}),
         40 * frame_samples - 1476},
        // Without a known encoder's extension, the bytes after the header are not read as one.
        {"no encoder extension", xing_frame({.frames = 40, .bytes = stream_bytes, .encoder = "ABCDEFGHI", .delay = 576}),
         40 * frame_samples},
        {"vbri", vbri, 40 * frame_samples},
        // A stored count of more frames than the audio holds still wins when the size agrees.
        {"more frames than present", xing_frame({.frames = 50, .bytes = stream_bytes}), 50 * frame_samples},
    };
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.name);
        const AudioProperties p = properties_of(cat({row.first, audio}));
        CHECK(p.sample_count == row.samples && !p.duration_estimated);
        // The frame holding the header is no audio.
        CHECK(p.bitrate == uint32_t(double(audio_bytes) * 8 / p.duration_seconds + 0.5));
    }
    // A header without the frame count flag stores nothing: the stream is counted.
    const AudioProperties no_count = properties_of(cat({xing_frame({.bytes = stream_bytes}), audio}));
    CHECK(no_count.sample_count == 41 * frame_samples && !no_count.duration_estimated);
}

TEST_CASE("mpeg counts what is left of a stream shorter than its stored count, as an estimate") {
    const ByteVec full = cat({xing_frame({.frames = 40, .bytes = 41 * 417, .delay = 576, .padding = 1000}), frames(9, 40)});
    // Cut in the middle of a frame: the whole frames before the cut count, less the delay.
    const ByteVec cut(full.begin(), full.begin() + 417 * 21 + 100);
    const AudioProperties p = properties_of(cut);
    CHECK(p.sample_count == 20 * frame_samples - 576 && p.duration_estimated);
    CHECK(p.bitrate == uint32_t(20 * 417 * 8 / p.duration_seconds + 0.5));
    // Without a byte count, a frame count the bytes could not hold at the lowest bitrate.
    const AudioProperties huge = properties_of(cat({xing_frame({.frames = 100000}), frames(9, 10)}));
    CHECK(huge.sample_count == 10 * frame_samples && huge.duration_estimated);
    // A stored size that also counts a tag in front is no cut.
    Tag tag(TagType::Id3v2);
    tag.items = {role(ItemKey::Title, "T")};
    const ByteVec id3 = render_id3v2(tag, 2000).value();
    const ByteVec with_tag = cat({id3, xing_frame({.frames = 40, .bytes = uint32_t(id3.size() + 41 * 417), .delay = 576}), frames(9, 40)});
    const AudioProperties tagged = properties_of(with_tag);
    CHECK(tagged.sample_count == 40 * frame_samples - 576 && !tagged.duration_estimated);
    // A cut behind a tag larger than the whole stream: the stored size tells it, not the file's end.
    const ByteVec big_tag = render_id3v2(tag, 41 * 417).value();
    const ByteVec hidden_cut = cat({big_tag, ByteVec(full.begin(), full.begin() + 417 * 21)});
    const AudioProperties hidden = properties_of(hidden_cut);
    CHECK(hidden.sample_count == 20 * frame_samples - 576 && hidden.duration_estimated);
    // A constant stream without a stored size, cut to half its frames.
    const ByteVec info = cat({xing_frame({.name = "Info", .frames = 40, .delay = 576}), frames(9, 20)});
    const AudioProperties half = properties_of(info);
    CHECK(half.sample_count == 20 * frame_samples - 576 && half.duration_estimated);
    const AudioProperties whole = properties_of(cat({xing_frame({.name = "Info", .frames = 40, .delay = 576}), frames(9, 40)}));
    CHECK(whole.sample_count == 40 * frame_samples - 576 && !whole.duration_estimated);
    // A cut that leaves no whole frame after the header's own gives no duration, and no failure.
    const ByteVec stub(full.begin(), full.begin() + 417 + 300);
    const AudioProperties none = properties_of(stub);
    CHECK(none.sample_rate == 44100 && none.sample_count == 0 && none.bitrate == 0 && !none.duration_estimated);
}

TEST_CASE("mpeg counts a constant stream from its size and walks a variable one") {
    // Constant: the count follows from the size, to the nearest whole frame.
    const AudioProperties constant = properties_of(cat({frames(5, 30), ByteVec(50, 0)}));
    CHECK(constant.sample_count == 30 * frame_samples && !constant.duration_estimated);
    CHECK(constant.bitrate > 64000 && constant.bitrate < 64000 * 101 / 100);

    // The first frames' bitrate says nothing of the rest: the size alone would give 30 frames.
    const ByteVec varied = cat({frames(9, 20), frames(5, 20)});
    const AudioProperties walked = properties_of(varied);
    CHECK(walked.sample_count == 40 * frame_samples);
    CHECK(walked.bitrate == uint32_t(double(varied.size()) * 8 / walked.duration_seconds + 0.5));

    // A stream of four equal parts: the probes land on the parts' first frames, which all
    // have the first frame's bitrate; the frames after them do not.
    const ByteVec part = cat({mp3_frame(9), mp3_frame(14), mp3_frame(14), mp3_frame(14)});
    CHECK(properties_of(cat({part, part, part, part})).sample_count == 16 * frame_samples);

    // Bytes that are no frame are stepped over; a frame cut by the end is left out.
    ByteVec junk = cat({frames(9, 20), ByteVec(333, 0x00), frames(5, 20)});
    junk.resize(junk.size() - 100);
    CHECK(properties_of(junk).sample_count == 39 * frame_samples);

    // A walk over more than one block: frames of changing bitrate across block seams, and
    // junk (with a stray sync byte) across the first seam.
    ByteVec long_stream;
    size_t count = 0;
    bool junk_added = false;
    while (long_stream.size() < 700 * 1024) {
        if (!junk_added && long_stream.size() > 255 * 1024) {
            ByteVec junk_run(3000, 0);
            junk_run[1500] = 0xFF;
            append(long_stream, junk_run);
            junk_added = true;
        }
        append(long_stream, mp3_frame(count % 3 == 0 ? 9 : 14));
        ++count;
    }
    CHECK(properties_of(long_stream).sample_count == count * frame_samples);
}

TEST_CASE("mpeg free-format and malformed headers give absent properties, never a failure") {
    // Free format: no frame length, so no count; the header's rate and channels stand.
    const AudioProperties free_format = properties_of(cat({mp3_frame(0, true), mp3_frame(0, true), mp3_frame(0, true)}));
    CHECK(free_format.sample_rate == 44100 && free_format.channels == 1 && free_format.codec == "MPEG-1 Layer 3");
    CHECK(free_format.sample_count == 0 && free_format.duration_ms == 0 && free_format.bitrate == 0);

    // A Xing header in a frame too short to hold all its fields (MPEG-2.5 at 8 kbit/s,
    // 72 bytes): the fields past the frame are not read from the next one, which here
    // holds what would pass for the encoder's extension with a delay.
    ByteVec small(72, 0);
    small[0] = 0xFF, small[1] = 0xE3, small[2] = 0x18, small[3] = 0xC0;
    ByteVec head = small;
    const uint8_t xing[] = {'X', 'i', 'n', 'g', 0, 0, 0, 0x0F, 0, 0, 0, 10, 0, 0, 0x03, 0x18};
    std::copy(std::begin(xing), std::end(xing), head.begin() + 13);
    ByteVec second(144, 0);  // 16 kbit/s
    std::copy_n(small.begin(), 4, second.begin());
    second[2] = 0x28;
    std::copy_n("LAME3.100", 9, second.begin() + 61);
    second[61 + 21] = 0x24;
    const AudioProperties short_frame = properties_of(cat({head, second, small, small, small, small, small, small, small, small, small}));
    CHECK(short_frame.codec == "MPEG-2.5 Layer 3" && short_frame.sample_rate == 8000);
    CHECK(short_frame.sample_count == 10 * 576 && !short_frame.duration_estimated);

    // A frame count at its largest does not overflow.
    const AudioProperties largest =
        properties_of(cat({xing_frame({.frames = 0xFFFFFFFF, .bytes = 0xFFFFFFFF}), frames(9, 2)}));
    CHECK(largest.sample_count == 2 * frame_samples && largest.duration_estimated);
}

TEST_CASE("aac properties come from walking the ADTS frames") {
    struct Row {
        unsigned profile;
        const char* codec;
    };
    const Row rows[] = {{0, "AAC Main"}, {1, "AAC LC"}, {2, "AAC SSR"}, {3, "AAC LTP"}};
    for (const Row& row : rows) {
        std::fprintf(stderr, "  case: %s\n", row.codec);
        // Frames of one and of two raw data blocks, some junk between them, a cut last frame.
        ByteVec stream;
        for (int i = 0; i < 10; ++i) append(stream, adts_frame(row.profile, 2, 1 + i % 2, 120 + i));
        append(stream, ByteVec(50, 0x11));
        append(stream, adts_frame(row.profile, 2, 1));
        ByteVec cut = adts_frame(row.profile, 2, 1, 200);
        cut.resize(150);
        append(stream, cut);
        const AudioProperties p = properties_of(stream);
        CHECK(p.codec == row.codec && p.lossless == false);
        CHECK(p.sample_rate == 44100 && p.channels == 2);
        CHECK(p.sample_count == (5 * 1 + 5 * 2 + 1) * 1024 && !p.duration_estimated);
        const uint64_t frame_bytes = 10 * 120 + 45 + 100;
        CHECK(p.bitrate == uint32_t(double(frame_bytes) * 8 / p.duration_seconds + 0.5));
    }
    // Channel configuration 0 leaves the channels to the payload: absent.
    ByteVec pce;
    for (int i = 0; i < 4; ++i) append(pce, adts_frame(1, 0, 1));
    CHECK(properties_of(pce).channels == 0 && properties_of(pce).sample_count == 4 * 1024);
}
