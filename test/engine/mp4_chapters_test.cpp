/*
 * Writes chapters into MP4 files held in memory, then checks both the chapters the parser reads
 * back and the atoms that carry them. A test builds a change from milliseconds and titles,
 * `with_chapters` puts it into the file's own tag and saves, and the result is parsed again or
 * listed as atoms with their paths. The output of one write often serves as the input of the next,
 * which shows how old chapters are replaced, reused or removed. A tag with an empty chapter change
 * removes chapters, while a tag with no change at all leaves them as they are.
 */
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "engine/mp4/atoms.h"
#include "engine_helpers.h"

using namespace engine_helpers;
using namespace melotag::engine::mp4;

namespace {

// The path starts with a slash and names each parent, as in "/moov/trak/tref". The atom's
// positions count from the start of the bytes that were walked, so use them only with those bytes.
struct Found {
    std::string path;
    Atom atom;
};

// Every atom below the containers a chapter write touches, with its path.
void atoms_of(ByteSource& source, uint64_t begin, uint64_t end, const std::string& parent, std::vector<Found>& out) {
    AtomWalker walker(source, begin, end);
    while (true) {
        auto next = walker.next();
        CHECK(bool(next));
        // Stops on an error as well as at the end of the range; the check above has already
        // recorded the error.
        if (!next || !*next) return;
        const Atom a = **next;
        std::string name(4, ' ');
        // The type is a big-endian four-character code, so the top byte is the first letter:
        // 0x6D6F6F76 gives "moov".
        for (int i = 0; i < 4; ++i) name[size_t(i)] = char(a.type >> (24 - 8 * i));
        // Added before going down, so a parent stands ahead of its children and siblings keep
        // their file order.
        out.push_back({parent + "/" + name, a});
        // Only these are entered. The body of another atom may be plain data, which the walker
        // would misread as atoms.
        for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "udta", "tref"})
            if (name == c) atoms_of(source, a.body(), a.end(), parent + "/" + name, out);
    }
}

std::vector<Found> atoms_of(const ByteVec& bytes) {
    MemorySource source(bytes);
    std::vector<Found> out;
    atoms_of(source, 0, bytes.size(), "", out);
    return out;
}

// Counts over all parents with the same path, so the number for "/moov/trak/tref" is the sum over
// every track, not the count in one of them.
size_t count_of(const std::vector<Found>& atoms, const std::string& path) {
    size_t n = 0;
    for (const auto& f : atoms) n += f.path == path;
    return n;
}

// Leaves out the atom's header, so two atoms can be compared wherever they lie in their files.
ByteVec body(const ByteVec& bytes, const Found& f) {
    return ByteVec(bytes.begin() + long(f.atom.body()), bytes.begin() + long(f.atom.end()));
}

ChapterChange change_of(std::vector<std::pair<uint64_t, std::string>> chapters, Mp4ChapterForms forms) {
    ChapterChange change;
    change.mp4_forms = forms;
    for (auto& [ms, title] : chapters) {
        Chapter c;
        // Milliseconds to nanoseconds: 250 becomes 250,000,000.
        c.start = ms * 1'000'000;
        c.title = title;
        change.chapters.push_back(c);
    }
    return change;
}

ByteVec with_chapters(const ByteVec& file, const ChapterChange& change) {
    ParsedFile parsed = engine_helpers::parsed(file);
    // Starts from the tag already in the file, so its other items are written again with the
    // chapters.
    Tag tag = parsed.tags.empty() ? Tag(TagType::Mp4Ilst) : parsed.tags.front();
    tag.chapters = change;
    // Must follow the assignment above, which would overwrite it. The length is in nanoseconds
    // like the starts: 22,050 samples at 44,100 per second give 500,000,000. Multiplying before
    // dividing keeps the part below a second.
    tag.chapters->duration = parsed.properties.sample_count * 1'000'000'000 / parsed.properties.sample_rate;
    tag.modified = true;
    auto out = written(file, ContainerType::Mp4, tag);
    CHECK(bool(out));
    return out ? *out : ByteVec();
}

// Gives the starts in the units of the form that was read, without converting them. A file without
// chapters gives an empty list.
std::vector<uint64_t> starts(const ParsedFile& f) {
    std::vector<uint64_t> out;
    if (f.chapters)
        for (const auto& c : f.chapters->chapters) out.push_back(c.start);
    return out;
}

}  // namespace

TEST_CASE("mp4 chapters: each form written reads back, with the track named from the sound track's one tref") {
    struct Row {
        const char* fixture;
        Mp4ChapterForms forms;
        // Expected counts after the write. `traks` includes the sound track, so 2 means one
        // chapter track and 1 means none, even where the fixture had chapters before.
        size_t traks, chpl;
        ChapterFormat read_as;
    };
    const Row rows[] = {
        {"mp4/plain.m4a", Mp4ChapterForms::Both, 2, 1, ChapterFormat::QuickTime},
        {"mp4/plain.m4a", Mp4ChapterForms::QuickTime, 2, 0, ChapterFormat::QuickTime},
        {"mp4/plain.m4a", Mp4ChapterForms::Nero, 1, 1, ChapterFormat::Nero},
        {"mp4/chapters.m4a", Mp4ChapterForms::Both, 2, 1, ChapterFormat::QuickTime},
        {"mp4/chapters-faststart.m4a", Mp4ChapterForms::Nero, 1, 1, ChapterFormat::Nero},
        {"mp4/chapters-nero.m4a", Mp4ChapterForms::QuickTime, 2, 0, ChapterFormat::QuickTime},
    };
    for (const Row& row : rows) {
        const ByteVec original = read_fixture(row.fixture);
        const ByteVec out = with_chapters(original, change_of({{250, "One"}, {1000, "Two"}}, row.forms));
        const auto atoms = atoms_of(out);
        CHECK(count_of(atoms, "/moov/trak") == row.traks);
        CHECK(count_of(atoms, "/moov/udta/chpl") == row.chpl);
        // One tref only, in the sound track, naming just the new track.
        CHECK(count_of(atoms, "/moov/trak/tref") == (row.traks == 2 ? 1 : 0));
        CHECK(count_of(atoms, "/moov/trak/tref/chap") == (row.traks == 2 ? 1 : 0));
        const ParsedFile back = parsed(out);
        CHECK(back.chapters && back.chapters->format == row.read_as);
        // A Nero start counts 10,000 units per millisecond, so 250 ms reads as 2,500,000; the
        // QuickTime track counts milliseconds and reads as 250.
        const uint64_t unit = row.read_as == ChapterFormat::Nero ? 10'000 : 1;
        CHECK(starts(back) == (std::vector<uint64_t>{250 * unit, 1000 * unit}));
        CHECK(back.chapters && back.chapters->chapters.size() == 2 && back.chapters->chapters[1].title == "Two");
        // The added text track must not change what is reported as the length of the audio.
        CHECK(back.properties.sample_count == parsed(original).properties.sample_count);
    }
}

TEST_CASE("mp4 chapters: the reference joins the sound track's tref of another kind, never a second tref") {
    ByteVec file = with_chapters(read_fixture("mp4/plain.m4a"), change_of({{0, "A"}}, Mp4ChapterForms::QuickTime));
    // The written reference turned into one of another kind (same size): a tref without "chap".
    for (const auto& f : atoms_of(file))
        if (f.path == "/moov/trak/tref/chap") std::memcpy(file.data() + f.atom.offset + 4, "folw", 4);
    // With no "chap" reference left, nothing marks the text track as chapters, although the track
    // is still there.
    CHECK(!parsed(file).chapters);
    const ByteVec out = with_chapters(file, change_of({{0, "B"}}, Mp4ChapterForms::QuickTime));
    const auto atoms = atoms_of(out);
    CHECK(count_of(atoms, "/moov/trak/tref") == 1);
    CHECK(count_of(atoms, "/moov/trak/tref/folw") == 1);
    CHECK(count_of(atoms, "/moov/trak/tref/chap") == 1);
    CHECK(parsed(out).chapters && parsed(out).chapters->chapters[0].title == "B");
}

TEST_CASE("mp4 chapters: a QuickTime track ends each chapter at the next start and the last at the audio's end") {
    const ByteVec out = with_chapters(read_fixture("mp4/plain.m4a"), change_of({{0, "A"}, {100, "B"}}, Mp4ChapterForms::QuickTime));
    const ParsedFile back = parsed(out);
    CHECK(back.chapters && back.chapters->units_per_second == 1000);
    CHECK(back.chapters && back.chapters->chapters[0].end == 100u);
    // Adding 0.5 before the cut to an integer rounds to the nearest millisecond: 1.2346 s gives
    // 1235, not 1234.
    CHECK(back.chapters && back.chapters->chapters[1].end == uint64_t(back.properties.duration_seconds * 1000 + 0.5));
    // A first chapter that starts late is delayed by an empty edit, not moved to 0.
    const ByteVec late = with_chapters(read_fixture("mp4/plain.m4a"), change_of({{120, "Late"}}, Mp4ChapterForms::QuickTime));
    CHECK(starts(parsed(late)) == std::vector<uint64_t>{120});
}

TEST_CASE("mp4 chapters: chpl holds the first 255 chapters, titles cut to 255 bytes between characters") {
    std::vector<std::pair<uint64_t, std::string>> many;
    std::string long_title;
    for (int i = 0; i < 200; ++i) long_title += "\xC3\xA9";  // 400 bytes of two-byte characters
    for (uint64_t i = 0; i < 300; ++i) many.emplace_back(i * 10, i == 3 ? long_title : "c" + std::to_string(i));
    const ByteVec nero = with_chapters(read_fixture("mp4/plain.m4a"), change_of(many, Mp4ChapterForms::Nero));
    const ParsedFile back = parsed(nero);
    CHECK(back.chapters && back.chapters->chapters.size() == 255);
    // 255 is odd and each character takes two bytes, so the cut falls after 127 characters, at 254
    // bytes.
    CHECK(back.chapters && back.chapters->chapters[3].title == long_title.substr(0, 254));
    CHECK(back.chapters && back.chapters->chapters[254].title == "c254");
    // The track form keeps them all, the title whole.
    const ByteVec both = with_chapters(read_fixture("mp4/plain.m4a"), change_of(many, Mp4ChapterForms::Both));
    // With both forms present the track is the one read, so the limits of chpl don't show here.
    const ParsedFile track = parsed(both);
    CHECK(track.chapters && track.chapters->chapters.size() == 300);
    CHECK(track.chapters && track.chapters->chapters[3].title == long_title);
}

TEST_CASE("mp4 chapters: written again, the old samples' mdat is reused; removed, every chapter atom goes") {
    const ByteVec original = read_fixture("mp4/plain.m4a");
    const ByteVec once = with_chapters(original, change_of({{0, "First"}, {500, "Second"}}, Mp4ChapterForms::Both));
    // The new titles are as long as the old ones, 5 and 6 bytes, so the samples fit exactly where
    // the old ones were and the file size stays equal.
    const ByteVec twice = with_chapters(once, change_of({{0, "Erste"}, {500, "Zweite"}}, Mp4ChapterForms::Both));
    CHECK(twice.size() == once.size());
    // One for the audio and one for the chapter samples; a third would mean the old samples were
    // left behind.
    CHECK(count_of(atoms_of(twice), "/mdat") == 2);
    const ByteVec none = with_chapters(twice, ChapterChange{});
    const auto atoms = atoms_of(none);
    CHECK(!parsed(none).chapters);
    CHECK(count_of(atoms, "/mdat") == 1);
    CHECK(count_of(atoms, "/moov/trak") == 1);
    CHECK(count_of(atoms, "/moov/trak/tref") == 0);
    CHECK(count_of(atoms, "/moov/udta/chpl") == 0);
}

TEST_CASE("mp4 chapters: a write without chapters keeps the track, its samples and chpl byte for byte") {
    const ByteVec original = read_fixture("mp4/chapters-faststart.m4a");
    ParsedFile parsed_file = parsed(original);
    // `chapters` stays unset on this tag, which is what asks for the existing ones to be kept.
    Tag tag(TagType::Mp4Ilst);
    tag.items.push_back(make_text_item(ItemKey::Title, "", std::string(3000, 'x')));  // moov grows: the audio moves
    tag.modified = true;
    auto out = written(original, ContainerType::Mp4, tag);
    CHECK(bool(out));
    if (!out) return;
    // The titles lie in samples found through the track's offsets, so equality also shows that
    // those offsets followed the move.
    CHECK(parsed(*out).chapters->chapters == parsed_file.chapters->chapters);
    const auto before = atoms_of(original), after = atoms_of(*out);
    for (const char* path : {"/moov/udta/chpl", "/moov/trak/tref/chap"}) {
        // These point into `before` and `after`. Null means the atom wasn't found, and the check
        // tests that before using them.
        const Found *a = nullptr, *b = nullptr;
        for (const auto& f : before) if (f.path == path) a = &f;
        for (const auto& f : after) if (f.path == path) b = &f;
        CHECK(a && b && body(original, *a) == body(*out, *b));
    }
}

TEST_CASE("mp4 chapters: a track form that has no place is refused") {
    // A fragmented file: the text track's samples would need fragments of their own.
    const ByteVec fragmented = read_fixture("mp4/fragmented.mp4");
    Tag tag(TagType::Mp4Ilst);
    tag.chapters = change_of({{0, "A"}}, Mp4ChapterForms::Both);
    auto refused = written(fragmented, ContainerType::Mp4, tag);
    CHECK(!refused && refused.error().text.find("fragmented") != std::string::npos);
    // Only the form changes; the chapter list is the one just refused.
    tag.chapters->mp4_forms = Mp4ChapterForms::Nero;
    auto nero = written(fragmented, ContainerType::Mp4, tag);
    CHECK(nero && parsed(*nero).chapters && parsed(*nero).chapters->format == ChapterFormat::Nero);
    // Fields MP4 has no place for are refused, not dropped.
    const ByteVec plain = read_fixture("mp4/plain.m4a");
    // The lambdas capture nothing, so they convert to plain function pointers and fit in one list.
    // The error must name the field with its zero-based index, here the second chapter.
    for (auto [field, set] : std::initializer_list<std::pair<const char*, void (*)(Chapter&)>>{
             {"chapters[1].url", [](Chapter& c) { c.url = "https://example.org"; }},
             {"chapters[1].subtitle", [](Chapter& c) { c.subtitle = "Sub"; }},
             {"chapters[1].hidden", [](Chapter& c) { c.hidden = true; }}}) {
        // Built anew each time, so just one unsupported field is set per write.
        tag.chapters = change_of({{0, "A"}, {10, "B"}}, Mp4ChapterForms::Both);
        set(tag.chapters->chapters[1]);
        auto out = written(plain, ContainerType::Mp4, tag);
        CHECK(!out && out.error().text.find(field) != std::string::npos);
    }
}
