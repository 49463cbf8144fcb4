/*
 * Builds small byte streams in memory and checks which container, if any, detection sees in them.
 * The helpers make frames and tags, cat joins them into an input, and detected runs detection on
 * the result. The main table pairs inputs with the expected type; an input that has one is also
 * parsed, which ties detection to the parser.
 */
#include <optional>
#include <string>

#include "check.h"
#include "engine_helpers.h"
#include "engine/core/container.h"
#include "engine/id3/v2.h"

using namespace melotag::engine;

namespace {

using namespace engine_helpers;

ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }
ByteVec filled(size_t n, uint8_t value = 0) { return ByteVec(n, value); }

// MPEG-1 Layer III at 44.1 kHz: 128 kbit/s gives 417-byte frames; bitrate index 0 is free
// format, whose length is only known from where the next frame stands.
ByteVec mpeg_frames(size_t n, size_t length, uint8_t bitrate_byte) {
    ByteVec frame(length, 0);
    // The high four bits of the third byte are the bitrate index: 9 in 0x90, 0 in 0x00. The low
    // four, zero in both, mean 44.1 kHz and no padding byte.
    frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = bitrate_byte;
    ByteVec out;
    for (size_t i = 0; i < n; ++i) append(out, frame);
    return out;
}
// 144 * 128000 / 44100 is about 417.96, and a frame without padding drops the fraction.
ByteVec mp3_frames(size_t n) { return mpeg_frames(n, 417, 0x90); }
ByteVec free_format_frames(size_t n) { return mpeg_frames(n, 300, 0x00); }

// ADTS AAC LC, 8 kHz mono, without CRC, `length` bytes per frame.
ByteVec adts_frames(size_t n, uint32_t length = 20, uint32_t declared = 20) {
    ByteVec frame(length, 0);
    frame[0] = 0xFF, frame[1] = 0xF1, frame[2] = 0x6C;
    // The 13-bit frame length is spread over three bytes: two bits here, eight in the next, three
    // at the top of the one after. A length of 20 splits into 0, 2 and 4, so the last byte is 4 <<
    // 5 | 0x1F = 0x9F.
    frame[3] = uint8_t(1 << 6 | (declared >> 11 & 3));
    frame[4] = uint8_t(declared >> 3);
    frame[5] = uint8_t((declared & 7) << 5 | 0x1F);
    frame[6] = 0xFC;
    ByteVec out;
    for (size_t i = 0; i < n; ++i) append(out, frame);
    return out;
}

ByteVec id3v2_tag(const std::string& title, size_t padding) {
    Tag tag(TagType::Id3v2);
    tag.items = {role(ItemKey::Title, title)};
    return render_id3v2(tag, padding).value();
}

// An APE tag without header: just the 32-byte footer of an empty tag.
ByteVec ape_footer() {
    ByteVec out = text("APETAGEX");
    put_le32(out, 2000);
    // The size counts the footer itself, so a tag with no items still says 32.
    put_le32(out, 32);
    put_le32(out, 0);
    put_le32(out, 0);
    append(out, filled(8));
    return out;
}

ByteVec id3v1() {
    ByteVec out = text("TAG");
    append(out, filled(125));
    return out;
}

std::optional<ContainerType> detected(const ByteVec& bytes) {
    MemorySource source(bytes);
    auto type = detect_container(source);
    // Failed detection and no container found both come back as nullopt; this check keeps an error
    // from passing for an expected none.
    CHECK(bool(type));
    return type ? *type : std::nullopt;
}

}  // namespace

// The junk rows bracket the search allowance: 700 bytes pass, 1100 do not. The 2000 padding bytes
// of a second ID3v2 tag lie beyond it, so that row passes only if tags are skipped whole.
TEST_CASE("a frame sync is a stream only where the next frame, or the stream's end, follows") {
    const std::optional<ContainerType> none, mpeg = ContainerType::Mpeg, aac = ContainerType::Aac;
    // Taken as a frame, this header would end at byte 417. The real frames start at 104, so 417
    // falls 313 bytes into the first of them, where there is no sync, and the search has to go on.
    const ByteVec lone_header = cat({ByteVec{0xFF, 0xFB, 0x90, 0x00}, filled(100)});
    const struct {
        const char* name;
        ByteVec bytes;
        std::optional<ContainerType> type;
    } cases[] = {
        {"MPEG frames from the first byte", mp3_frames(3), mpeg},
        {"one frame that ends with the file", mp3_frames(1), mpeg},
        {"one frame, then an ID3v1 tag", cat({mp3_frames(1), id3v1()}), mpeg},
        {"one frame, then an APE tag and an ID3v1 tag", cat({mp3_frames(1), ape_footer(), id3v1()}), mpeg},
        {"a header whose next frame is missing", cat({mp3_frames(1), filled(2000)}), none},
        {"a header one byte short of the file's end", cat({mp3_frames(1), filled(1)}), none},
        {"a lone header at the start, then frames", cat({lone_header, mp3_frames(3)}), mpeg},
        {"junk, then frames", cat({filled(700, 0x11), mp3_frames(3)}), mpeg},
        {"more junk than the allowance, then frames", cat({filled(1100, 0x11), mp3_frames(3)}), none},
        {"reserved fields at every sync", cat({ByteVec{0xFF, 0xFB, 0xF0, 0, 0xFF, 0xEB, 0x90, 0, 0xFF, 0xFB, 0x9C, 0},
                                                 filled(2000)}), none},
        {"free-format frames", free_format_frames(3), mpeg},
        {"one free-format frame", cat({free_format_frames(1), filled(5000)}), none},
        {"ADTS frames", adts_frames(4), aac},
        {"ADTS frames whose length misses the next header", adts_frames(4, 20, 24), none},
        {"ADTS with a length shorter than its header", adts_frames(4, 20, 5), none},
        {"sync bytes all through", filled(3000, 0xFF), none},
        // Foreign containers are never searched, whatever frames their data holds.
        {"EBML", cat({ByteVec{0x1A, 0x45, 0xDF, 0xA3}, mp3_frames(3)}), none},
        {"Ogg of an unknown codec", cat({text("OggS"), filled(60), mp3_frames(3)}), none},
        {"RIFF of another form type", cat({text("RIFF"), filled(4), text("AVI "), mp3_frames(3)}), none},
        {"FORM of another form type", cat({text("FORM"), filled(4), text("8SVX"), mp3_frames(3)}), none},
        {"MPEG program stream", cat({ByteVec{0, 0, 1, 0xBA}, mp3_frames(3)}), none},
        {"JPEG", cat({ByteVec{0xFF, 0xD8, 0xFF, 0xE0}, mp3_frames(3)}), none},
        {"a tracker module", cat({filled(1080), text("M.K."), mp3_frames(3)}), none},
        {"an ID3v2 tag, then EBML", cat({id3v2_tag("T", 0), ByteVec{0x1A, 0x45, 0xDF, 0xA3}, mp3_frames(3)}), none},
        {"an ID3v2 tag, then frames", cat({id3v2_tag("T", 0), mp3_frames(3)}), mpeg},
        {"ID3v2 tags one after another, longer than the allowance",
         cat({id3v2_tag("New", 0), id3v2_tag("Old", 2000), mp3_frames(3)}), mpeg},
        {"ID3v2 tags, then ADTS", cat({id3v2_tag("New", 0), id3v2_tag("Old", 0), adts_frames(3)}), aac},
    };
    for (const auto& c : cases) {
        const auto type = detected(c.bytes);
        if (type != c.type) std::fprintf(stderr, "  case: %s\n", c.name);
        CHECK(type == c.type);
        // The parser agrees: what detection takes for a stream has its first frame.
        if (c.type) CHECK(bool(parse(c.bytes)));
    }
}

TEST_CASE("transport streams are told by their packet pattern, not by one byte") {
    ByteVec ts = filled(188 * 3);
    // The packets take 564 bytes, fewer than the 700 of junk that detection searches past, so
    // without the packet pattern the frames behind them would be found.
    for (size_t at = 0; at < ts.size(); at += 188) ts[at] = 0x47;
    CHECK(detected(cat({ts, mp3_frames(3)})) == std::nullopt);
    // A stream that merely starts with the byte 0x47 ("G") is searched as usual.
    CHECK(detected(cat({ByteVec{0x47}, mp3_frames(3)})) == ContainerType::Mpeg);
}

TEST_CASE("the first of several leading ID3v2 tags is read, and the audio found behind all of them") {
    // The second tag's padding alone is longer than the 1100 bytes of junk that stop a search, so
    // the sample rate can only come from skipping both tags.
    const ByteVec input = cat({id3v2_tag("New", 10), id3v2_tag("Old", 1500), mp3_frames(3)});
    const ParsedFile file = parsed(input);
    CHECK(file.tags.size() == 1 && text_of(find(file, TagType::Id3v2), ItemKey::Title) == "New");
    CHECK(file.properties.sample_rate == 44100);
}
