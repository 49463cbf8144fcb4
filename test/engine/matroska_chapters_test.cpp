/*
 * Checks how Matroska chapters are read into a flat list and how a changed list is written back.
 * Fixtures are parsed and compared with expected chapters, or written through a tag that carries a
 * chapter change and then parsed again. Where exact preservation matters, the raw Chapters element
 * is cut out of the file and compared as bytes, which the parsed list alone could not show.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "engine/matroska/chapters.h"
#include "engine/matroska/ebml.h"
#include "engine_helpers.h"

using namespace engine_helpers;
namespace matroska = melotag::engine::matroska;
namespace ebml = melotag::engine::ebml;

namespace {

// An empty end or title means that the chapter must have none, not that the value goes unchecked.
struct Expected {
    std::string id;
    uint64_t start;
    std::optional<uint64_t> end;
    std::optional<std::string> title;
    bool hidden;
};

void check_list(const ParsedFile& file, const std::vector<Expected>& expected) {
    CHECK(file.chapters && file.chapters->format == ChapterFormat::Matroska);
    if (!file.chapters) return;
    CHECK(file.chapters->units_per_second == nanoseconds);
    CHECK(file.chapters->chapters.size() == expected.size());
    // Stops at the shorter list, so a wrong count is reported above and the chapters that are
    // there still get compared.
    for (size_t i = 0; i < expected.size() && i < file.chapters->chapters.size(); ++i) {
        const Chapter& c = file.chapters->chapters[i];
        CHECK(c.id == expected[i].id);
        CHECK(c.start == expected[i].start);
        CHECK(c.end == expected[i].end);
        CHECK(c.title == expected[i].title);
        CHECK(c.hidden == expected[i].hidden);
    }
}

// The Segment's first top-level Chapters element, as its bytes.
ByteVec chapters_element(const ByteVec& bytes) {
    // The Segment is looked for right behind the EBML header, and its children are then searched
    // in file order.
    auto head = ebml::header_at(bytes, 0);
    auto segment = head ? ebml::header_at(bytes, size_t(head->end())) : std::nullopt;
    // The Segment's end is capped at the file's size, so the search stays inside the bytes even
    // when the header claims more.
    auto top = segment ? ebml::children(bytes, segment->data, std::min<size_t>(size_t(segment->end()), bytes.size())) : std::nullopt;
    CHECK(bool(top));
    if (top)
        for (const auto& e : *top)
            if (e.id == matroska::chapters_id) return ByteVec(bytes.begin() + long(e.offset), bytes.begin() + long(e.end()));
    return {};
}

// Starts from the file's first tag, so that its other items are written back too. No change at all
// leaves the chapters alone, while a change with an empty list asks for their removal.
Result<ByteVec> with_chapters(const ByteVec& file, std::optional<ChapterChange> change, bool new_title = false) {
    Tag tag(TagType::Matroska);
    const ParsedFile parsed_file = parsed(file);
    if (!parsed_file.tags.empty()) tag = parsed_file.tags.front();
    if (new_title) tag.items.push_back(make_text_item(ItemKey::Title, "", "New title"));
    tag.chapters = std::move(change);
    tag.modified = true;
    return written(file, ContainerType::Matroska, tag);
}

}  // namespace

TEST_CASE("matroska chapters: the default edition, nested atoms flattened, UIDs in decimal, hidden flags") {
    // Times are in nanoseconds, so 100'000'000 is a tenth of a second. A nested chapter follows
    // its parent in the list, at whatever depth it was.
    check_list(parsed(read_fixture("matroska/chapters-editions.mka")), {
        {"2001", 0, 100'000'000, "Intro", false},  // the first display's title
        {"2002", 100'000'000, std::nullopt, "Part", false},
        {"2003", 150'000'000, 200'000'000, "Nested", false},
        {"2004", 160'000'000, std::nullopt, "Deeper", false},
        {"2005", 250'000'000, std::nullopt, "Last", false},
    });
    // The first id is 2^53 + 1, which a double cannot hold, so a UID that passed through floating
    // point would come back changed.
    check_list(parsed(read_fixture("matroska/chapters-hidden.mka")), {
        {"9007199254740993", 0, 100'000'000, "First", false},
        {"42", 123'456'789, std::nullopt, "Hidden", true},
        {"43", 200'000'000, 300'000'000, std::nullopt, false},
    });
}

TEST_CASE("matroska chapters: a write gives one edition; numeric ids are kept, others get unique UIDs") {
    ChapterChange change;
    auto chapter = [](std::optional<std::string> id, uint64_t start, std::optional<uint64_t> end, std::string title, bool hidden) {
        Chapter c;
        c.id = std::move(id);
        c.start = start;
        c.end = end;
        c.title = std::move(title);
        c.hidden = hidden;
        return c;
    };
    // The first id is the largest 64-bit number and must survive. "chp1" is not a number and 0 is
    // not allowed as a UID, so both have to be replaced.
    change.chapters = {chapter("18446744073709551615", 0, 123'456'789, "Max", false),
                       chapter("chp1", 123'456'789, std::nullopt, "Named", true),
                       chapter("0", 500'000'000, std::nullopt, "Zero", false)};
    for (const char* fixture : {"matroska/chapters.mka", "matroska/flac.mka"}) {
        auto out = with_chapters(read_fixture(fixture), change);
        CHECK(bool(out));
        if (!out) continue;
        const ParsedFile back = parsed(*out);
        CHECK(back.chapters && back.chapters->chapters.size() == 3);
        // The checks below index three chapters, so a wrong count has to end this round first.
        if (!back.chapters || back.chapters->chapters.size() != 3) continue;
        const auto& c = back.chapters->chapters;
        CHECK(c[0].id == "18446744073709551615" && c[0].end == 123'456'789u && !c[0].hidden);
        // The new UIDs must also differ from each other, and replacing an id must not cost the
        // chapter its hidden flag or give it an end.
        CHECK(c[1].id != "chp1" && c[1].id != c[2].id && c[2].id != "0" && c[1].hidden && !c[1].end);
        CHECK(c[1].title == "Named" && c[2].start == 500'000'000);
    }
    // The same list gives the same bytes.
    CHECK(matroska::render_chapters(change.chapters, false) == matroska::render_chapters(change.chapters, false));
}

TEST_CASE("matroska chapters: kept byte for byte unless set, removed by an empty list") {
    const ByteVec original = read_fixture("matroska/chapters.mka");
    const ByteVec chapters = chapters_element(original);
    // Without this, a fixture with no chapters would pass the comparison below, as nothing equals
    // nothing.
    CHECK(!chapters.empty());
    // The new title makes this a real write of the tags, with the chapters left out of the change.
    auto kept = with_chapters(original, std::nullopt, true);
    CHECK(kept && chapters_element(*kept) == chapters);
    CHECK(kept && text_of(find(parsed(*kept), TagType::Matroska), ItemKey::Title) == "New title");
    auto removed = with_chapters(original, ChapterChange{});
    CHECK(removed && !parsed(*removed).chapters);
    // Looks at the raw elements as well, since an empty Chapters element could be left behind and
    // still parse as no chapters.
    CHECK(removed && chapters_element(*removed).empty());
}
