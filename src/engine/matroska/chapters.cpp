/*
 * Converts between a Matroska Chapters element and the flat chapter list. Reading picks one
 * edition, the first flagged as default or else the first of all, and flattens its nested atoms in
 * file order. Writing goes the other way with a single edition of unnested atoms. Chapter UIDs
 * travel as decimal text in Chapter::id, so one that was read is written back unchanged unless it
 * is zero or a duplicate. Damage on the reading path is an error, while a file with no chapters
 * gives an empty optional.
 */
#include "chapters.h"

#include <algorithm>

#include "ebml.h"

namespace melotag::engine::matroska {

namespace {

namespace id {
constexpr uint32_t edition_entry = 0x45B9, edition_uid = 0x45BC, edition_flag_default = 0x45DB;
constexpr uint32_t chapter_atom = 0xB6, chapter_uid = 0x73C4, time_start = 0x91, time_end = 0x92;
constexpr uint32_t flag_hidden = 0x98, display = 0x80, chap_string = 0x85, chap_language = 0x437C;
}  // namespace id

// Bounds the recursion in flatten. Top-level atoms have depth 0, so depth 32 is still accepted and
// 33 is an error that fails the whole read.
constexpr size_t max_depth = 32;  // nesting deeper than any real file has

Error malformed(std::string_view what) { return parse_error("Matroska: " + std::string(what)); }

using Elements = std::vector<ebml::Element>;

// Nullopt means that the children could not be parsed, which callers report as an element cut
// short.
std::optional<Elements> inside(ByteView bytes, const ebml::Element& e) { return ebml::children(bytes, e.data, size_t(e.end())); }

const ebml::Element* first(const Elements& list, uint32_t which) {
    for (const auto& e : list)
        if (e.id == which) return &e;
    return nullptr;
}

// An atom, then the atoms nested in it.
Status flatten(ByteView bytes, const ebml::Element& atom, size_t depth, ChapterList& out) {
    if (depth > max_depth) return malformed("chapters nested too deep");
    auto fields = inside(bytes, atom);
    if (!fields) return malformed("a ChapterAtom cut short");
    Chapter chapter;
    if (const auto* uid = first(*fields, id::chapter_uid)) chapter.id = std::to_string(ebml::read_uint(bytes, *uid));
    if (const auto* start = first(*fields, id::time_start)) chapter.start = ebml::read_uint(bytes, *start);
    if (const auto* end = first(*fields, id::time_end)) chapter.end = ebml::read_uint(bytes, *end);
    if (const auto* hidden = first(*fields, id::flag_hidden)) chapter.hidden = ebml::read_uint(bytes, *hidden) != 0;
    // The first display's text: the title as the chapter's author gave it first.
    if (const auto* display = first(*fields, id::display)) {
        auto texts = inside(bytes, *display);
        if (!texts) return malformed("a ChapterDisplay cut short");
        if (const auto* text = first(*texts, id::chap_string)) chapter.title = ebml::read_string(bytes, *text);
    }
    // The parent goes in before its children, so the list keeps the file's order. The nesting
    // itself is not recorded.
    out.chapters.push_back(std::move(chapter));
    for (const auto& child : *fields)
        if (child.id == id::chapter_atom)
            if (auto status = flatten(bytes, child, depth + 1, out); !status) return status;
    return ok();
}

// Depends on nothing but its arguments, which is what makes generated UIDs repeatable. Unsigned
// arithmetic wraps by design, and the order in which values are mixed in matters.
uint64_t mix(uint64_t h, uint64_t x) {
    h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    return h * 0xBF58476D1CE4E5B9ull;
}

// A numeric id that fits a ChapterUID (1 to 2^64 - 1), else nullopt.
std::optional<uint64_t> numeric_uid(const std::optional<std::string>& text) {
    // The largest 64-bit value has 20 digits, so longer text is refused, leading zeros included.
    if (!text || text->empty() || text->size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 gives exactly
        // 2^64 - 1 and passes, while a 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace

Result<std::optional<ChapterList>> read_chapters(ByteView bytes) {
    auto top = ebml::header_at(bytes, 0);
    auto editions = top && top->end() <= bytes.size() ? inside(bytes, *top) : std::nullopt;
    if (!editions) return malformed("Chapters cut short");
    const ebml::Element* chosen = nullptr;
    for (const auto& edition : *editions) {
        if (edition.id != id::edition_entry) continue;
        // The fallback when no edition carries a set default flag. The pointer refers into
        // editions, which has to outlive its use below.
        if (!chosen) chosen = &edition;
        auto fields = inside(bytes, edition);
        if (!fields) return malformed("an EditionEntry cut short");
        const auto* flag = first(*fields, id::edition_flag_default);
        if (flag && ebml::read_uint(bytes, *flag) != 0) {
            chosen = &edition;
            break;
        }
    }
    if (!chosen) return std::optional<ChapterList>();
    ChapterList list;
    list.format = ChapterFormat::Matroska;
    list.units_per_second = nanoseconds;
    auto atoms = inside(bytes, *chosen);
    if (!atoms) return malformed("an EditionEntry cut short");
    for (const auto& atom : *atoms)
        if (atom.id == id::chapter_atom)
            if (auto status = flatten(bytes, atom, 0, list); !status) return status.error();
    if (list.chapters.empty()) return std::optional<ChapterList>();
    return std::optional<ChapterList>(std::move(list));
}

ByteVec render_chapters(const std::vector<Chapter>& chapters, bool webm) {
    if (chapters.empty()) return {};
    // UIDs the record gives stay; the others are made from the chapter and its place,
    // so that the same list gives the same bytes, and made again on a clash.
    std::vector<uint64_t> uids;
    for (const Chapter& c : chapters) {
        const auto given = numeric_uid(c.id);
        // Zero marks a UID still to be made, which works because numeric_uid never returns it. Of
        // two chapters with the same id, the first keeps it. All given UIDs are settled in this
        // pass, so a generated one cannot take the UID of a later chapter.
        uids.push_back(given && std::find(uids.begin(), uids.end(), *given) == uids.end() ? *given : 0);
    }
    for (size_t i = 0; i < chapters.size(); ++i) {
        uint64_t seed = mix(i + 1, chapters[i].start);
        for (char ch : chapters[i].title.value_or("")) seed = mix(seed, uint8_t(ch));
        while (uids[i] == 0) {
            // Mixing again on each round gives a new candidate after a clash. Without it the loop
            // would try the same UID forever.
            seed = mix(seed, 0x5A5A);
            const uint64_t uid = seed >> 11;  // 53 bits: an exact number in JavaScript too
            if (uid != 0 && std::find(uids.begin(), uids.end(), uid) == uids.end() &&
                std::none_of(chapters.begin(), chapters.end(), [&](const Chapter& c) { return numeric_uid(c.id) == uid; }))
                uids[i] = uid;
        }
    }
    ByteVec edition;
    if (!webm) {
        uint64_t edition_uid = 0;
        for (uint64_t uid : uids) edition_uid = mix(edition_uid, uid);
        // Derived from the chapter UIDs in order, so equal lists give equal editions. Setting the
        // lowest bit keeps the value from being zero.
        append(edition, ebml::uint_element(id::edition_uid, (edition_uid >> 11) | 1));
        append(edition, ebml::uint_element(id::edition_flag_default, 1));
    }
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& c = chapters[i];
        ByteVec atom = ebml::uint_element(id::chapter_uid, uids[i]);
        append(atom, ebml::uint_element(id::time_start, c.start));
        if (c.end) append(atom, ebml::uint_element(id::time_end, *c.end));
        if (c.hidden) append(atom, ebml::uint_element(id::flag_hidden, 1));
        // A chapter without a title gets no display element, so it reads back without one, not
        // with an empty title.
        if (c.title) {
            ByteVec display = ebml::string_element(id::chap_string, *c.title);
            // The language code for undetermined, since read_chapters does not keep the language
            // of a title.
            append(display, ebml::string_element(id::chap_language, "und"));
            append(atom, ebml::element(id::display, display));
        }
        append(edition, ebml::element(id::chapter_atom, atom));
    }
    return ebml::element(chapters_id, ebml::element(id::edition_entry, edition));
}

}  // namespace melotag::engine::matroska
