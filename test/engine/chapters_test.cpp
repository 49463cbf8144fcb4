// Chapter parsing on hand-built bytes: tables of contents that loop or point nowhere, cut
// frames, Vorbis times of every shape, cue data shorter than it claims, and the rescaling.
#include <string>
#include <vector>

#include "check.h"
#include "engine/core/chapters.h"
#include "engine/flac/cuesheet.h"
#include "engine/iff/cue.h"
#include "engine/id3/chapters.h"
#include "engine/vorbis/chapters.h"
#include "engine_helpers.h"

using namespace melotag::engine;
using engine_helpers::cat;

namespace {

ByteVec text(std::string_view s, bool terminated = true) {
    ByteVec v(s.begin(), s.end());
    if (terminated) v.push_back(0);
    return v;
}
ByteVec be32v(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }
ByteVec le32v(uint32_t n) { return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}; }

Item chap(std::string_view id, uint32_t start, uint32_t end) {
    return make_binary_item("CHAP", cat({text(id), be32v(start), be32v(end), be32v(0xFFFFFFFF), be32v(0xFFFFFFFF)}));
}
Item ctoc(std::string_view id, uint8_t flags, const std::vector<std::string_view>& children) {
    ByteVec body = cat({text(id), {flags, uint8_t(children.size())}});
    for (auto child : children) body = cat({body, text(child)});
    return make_binary_item("CTOC", body);
}

std::vector<std::string> ids_of(const std::optional<ChapterList>& list) {
    std::vector<std::string> out;
    if (list)
        for (const auto& c : list->chapters) out.push_back(c.id.value_or("?") + (c.hidden ? "!" : ""));
    return out;
}

}  // namespace

TEST_CASE("id3v2 tables of contents that loop, repeat or point nowhere end, each chapter once") {
    Tag tag(TagType::Id3v2);
    tag.version = 4;
    tag.items = {ctoc("toc", 3, {"sub", "b", "nowhere"}), ctoc("sub", 1, {"toc", "sub", "a", "a"}), chap("a", 500, 900),
                 chap("b", 0, 500), chap("c", 100, 50), chap("a", 2000, 3000)};
    // The ordered top level: sub (a), then b; c and the second a are reached by none.
    CHECK(ids_of(id3v2_chapters(tag)) == (std::vector<std::string>{"a", "b", "c!", "a!"}));
    const auto list = id3v2_chapters(tag);
    CHECK(list && !list->chapters[2].end);  // an end before the start is no end
    // Without a top-level table: by start, none hidden.
    tag.items = {ctoc("x", 0, {"b"}), chap("b", 700, 800), chap("a", 10, 20)};
    CHECK(ids_of(id3v2_chapters(tag)) == (std::vector<std::string>{"a", "b"}));
    // Cut short: no id terminator, or times missing.
    tag.items = {make_binary_item("CHAP", text("a", false)), make_binary_item("CHAP", cat({text("b"), be32v(1)}))};
    CHECK(!id3v2_chapters(tag));
}

TEST_CASE("id3v2 tables whose one-byte count wrapped list every child they hold") {
    // 260 children under a count of 4, as a writer that stores the count modulo 256 makes it.
    Tag tag(TagType::Id3v2);
    tag.version = 4;
    std::vector<std::string> ids;
    for (int i = 0; i < 260; ++i) ids.push_back("c" + std::to_string(i));
    ByteVec body = cat({text("toc"), {3, 4}});
    for (const auto& id : ids) body = cat({body, text(id)});
    tag.items.push_back(make_binary_item("CTOC", body));
    for (int i = 259; i >= 0; --i) tag.items.push_back(chap(ids[size_t(i)], uint32_t(i * 10), uint32_t(i * 10 + 10)));
    CHECK(ids_of(id3v2_chapters(tag)) == ids);
    // Ids past the count that are no whole 256 more are not taken: they may be other data.
    tag.items[0] = ctoc("toc", 3, {"c1"});
    tag.items[0].binary = cat({tag.items[0].binary, text("c2")});
    const auto list = id3v2_chapters(tag);
    CHECK(list && list->chapters[0].id == "c1" && list->chapters[1].hidden);
}

TEST_CASE("vorbis chapter times of every shape") {
    struct Row {
        const char* value;
        std::optional<uint64_t> ms;
    };
    const Row rows[] = {
        {"00:00:01.25", 1250}, {"1:02:03", 3723000}, {"100:00:00.500", 360000500}, {"00:00:00.0005", 1},
        {"00:00:01.9996", 2000}, {"00:61:00", std::nullopt}, {"00:00", std::nullopt}, {"00:00:01.", std::nullopt},
        {"00:00:01.2x", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}, {"00:00:0123456789", std::nullopt},
    };
    for (const auto& row : rows) {
        Tag tag(TagType::VorbisComment);
        tag.items = {make_text_item(ItemKey::Other, "chapter007", row.value)};
        const auto list = vorbis_chapters(tag);
        CHECK(bool(list) == bool(row.ms));
        if (list && row.ms) CHECK(list->chapters[0].start == *row.ms && list->chapters[0].id == "007");
    }
    CHECK(is_vorbis_chapter_key("CHAPTER001NAME") && is_vorbis_chapter_key("Chapter1000url"));
    CHECK(!is_vorbis_chapter_key("CHAPTER01") && !is_vorbis_chapter_key("CHAPTER001TITLE") && !is_vorbis_chapter_key("CHAPTERS"));
}

TEST_CASE("cue data shorter than it claims gives the whole points alone") {
    // Three points claimed, one and a half present; a label whose size runs past the list.
    const ByteVec point = cat({le32v(7), le32v(0), text("data", false), le32v(0), le32v(0), le32v(16000)});
    const ByteVec cue = cat({le32v(3), point, ByteVec(point.begin(), point.begin() + 12)});
    const ByteVec adtl = cat({text("adtl", false), text("labl", false), le32v(1000), le32v(7), text("Seven")});
    const auto list = read_wav_cue(cue, adtl, 8000);
    CHECK(list && list->chapters.size() == 1 && list->chapters[0].start == 16000 && list->units_per_second == 8000);
    CHECK(list && list->chapters[0].title == "Seven");
    CHECK(!read_wav_cue(cue, adtl, 0));
    CHECK(!read_wav_cue(ByteVec{1, 0}, {}, 8000));
    // A cue sheet whose second track's index points run past the block.
    ByteVec sheet(395, 0);
    sheet.push_back(3);
    ByteVec track(36, 0);
    track[35] = 200;
    CHECK(!read_flac_cuesheet(cat({sheet, track}), 44100));
}

TEST_CASE("rescale rounds to the nearest unit, halves up, and saturates") {
    CHECK(rescale(1001, milliseconds, nanoseconds) == 1001000000);
    CHECK(rescale(1500000, nanoseconds, milliseconds) == 2);
    CHECK(rescale(1499999, nanoseconds, milliseconds) == 1);
    CHECK(rescale(44100 * 3 + 22050, 44100, milliseconds) == 3500);
    CHECK(rescale(UINT64_MAX / 2, milliseconds, nanoseconds) == UINT64_MAX);
    CHECK(rescale(123, 0, milliseconds) == 123);
    // Time scales near the 32-bit limit, as a hostile MP4 may store them.
    CHECK(rescale(3999999999, 4000000000, 4294967295) == 4294967294);
    CHECK(rescale(UINT64_MAX, 4294967295, 4294967294) == 18446744069414584318u);
    CHECK(rescale(123456789012, 90000, 1000000000) == 1371742100133333);
    CHECK(rescale(5, uint64_t(1) << 33, milliseconds) == UINT64_MAX);
}
