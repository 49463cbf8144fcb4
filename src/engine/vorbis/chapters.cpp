/*
 * Turns CHAPTERnnn comment fields into a chapter list and back. Reading goes over the items twice:
 * the first pass creates a chapter for each number with a valid start time, the second hangs NAME
 * and URL values on those chapters, so the fields may stand in any order. Writing checks the whole
 * change and builds its items before it touches the tag, so a refused change leaves the tag as it
 * was. Reader and writer share one key parser, so a write also removes chapter fields the reader
 * had skipped.
 */
#include "chapters.h"

#include <algorithm>
#include <map>

namespace melotag::engine {

namespace {

// A limit of writing alone, where numbers start at 001 and keep to three digits. Reading takes
// numbers of up to nine digits.
constexpr size_t most_chapters = 999;
constexpr std::string_view prefix = "CHAPTER";

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper_text) {
    if (text.size() != upper_text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (upper(text[i]) != upper_text[i]) return false;
    return true;
}

// A chapter key's number and what follows it ("", "NAME", "URL"); nullopt for any other key.
struct ChapterKey {
    // The digits as written, leading zeros included, so "001" and "0001" are two different
    // chapters.
    std::string number;
    // Points at a literal in chapter_key, not into the parsed key: it outlives the key and is
    // upper case even for "chapter001name".
    std::string_view part;
};

std::optional<ChapterKey> chapter_key(std::string_view key) {
    if (key.size() < prefix.size() + 3 || !equals_upper(key.substr(0, prefix.size()), prefix)) return std::nullopt;
    // Takes at most nine digits. A tenth stays in `rest`, which then matches no part, and the key
    // is refused. "CHAPTER0012NAME" gives the number "0012" and the part "NAME".
    size_t end = prefix.size();
    while (end < key.size() && end - prefix.size() < 9 && key[end] >= '0' && key[end] <= '9') ++end;
    if (end - prefix.size() < 3) return std::nullopt;
    const std::string_view rest = key.substr(end);
    for (std::string_view part : {std::string_view(), std::string_view("NAME"), std::string_view("URL")})
        if (equals_upper(rest, part)) return ChapterKey{std::string(key.substr(prefix.size(), end - prefix.size())), part};
    return std::nullopt;
}

// HH:MM:SS with an optional decimal fraction, in milliseconds (rounded).
std::optional<uint64_t> parse_time(std::string_view text) {
    // Hours, minutes, seconds. The limit of nine digits for each keeps the sums below far from
    // overflowing; a tenth digit fails the check for the separator that follows. Single digits
    // pass, so "1:2:3" is valid.
    uint64_t parts[3] = {0, 0, 0};
    size_t at = 0;
    for (int p = 0; p < 3; ++p) {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 9) parts[p] = parts[p] * 10 + uint64_t(text[at++] - '0');
        if (at == from) return std::nullopt;
        if (p < 2) {
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            ++at;
        }
    }
    if (parts[1] > 59 || parts[2] > 59) return std::nullopt;
    uint64_t ms = ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000;
    if (at < text.size()) {
        // Only a point may follow the seconds, and at least one digit must follow the point.
        if (text[at] != '.' || at + 1 == text.size()) return std::nullopt;
        // The digits are a fraction of a second: ".25" is 250 ms.
        uint64_t scale = 100, fraction = 0;
        // Three digits count and the fourth rounds; later ones must be digits but change nothing.
        // "00:00:01.2345" gives 1000 + 234 + 1 = 1235.
        bool round_up = false;
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            const uint64_t digit = uint64_t(text[i] - '0');
            if (i - at <= 3) fraction += digit * scale, scale /= 10;
            else if (i - at == 4) round_up = digit >= 5;
        }
        // Added to the total, so rounding carries by itself: "00:00:01.9996" becomes 1000 + 999 +
        // 1 = 2000.
        ms += fraction + (round_up ? 1 : 0);
    }
    return ms;
}

// HH:MM:SS.mmm, the hours wider when they need it.
std::string time_text(uint64_t ms) {
    // 3723045 ms is 3723 whole seconds, written as "01:02:03.045"; 100 hours or more simply take a
    // third digit.
    const uint64_t seconds = ms / 1000;
    std::string out = std::to_string(seconds / 3600);
    if (out.size() < 2) out.insert(out.begin(), '0');
    const uint64_t rest[] = {seconds / 60 % 60, seconds % 60};
    for (uint64_t part : rest) {
        out.push_back(':');
        out.push_back(char('0' + part / 10));
        out.push_back(char('0' + part % 10));
    }
    out.push_back('.');
    for (uint64_t scale : {100, 10, 1}) out.push_back(char('0' + ms % 1000 / scale % 10));
    return out;
}

std::string number_text(size_t n) {
    std::string digits = std::to_string(n);
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    return digits;
}

}  // namespace

bool is_vorbis_chapter_key(std::string_view key) { return chapter_key(key).has_value(); }

std::optional<ChapterList> vorbis_chapters(const Tag& tag) {
    struct Numbered {
        std::string number;
        Chapter chapter;
    };
    std::vector<Numbered> found;
    // Holds an index because `found` may move its elements as it grows.
    std::map<std::string, size_t> by_number;  // the first start field of each number
    for (const auto& item : tag.items) {
        auto key = chapter_key(item.native_key);
        if (!key || !key->part.empty() || item.kind != ValueKind::Text || by_number.count(key->number)) continue;
        auto start = parse_time(item.text);
        // The number is not claimed yet, so a later field with the same number can still give the
        // start.
        if (!start) continue;
        Chapter chapter;
        chapter.id = key->number;
        chapter.start = *start;
        by_number.emplace(key->number, found.size());
        found.push_back({key->number, std::move(chapter)});
    }
    if (found.empty()) return std::nullopt;
    // Runs after all starts are known, since a NAME or URL may come before its start field.
    for (const auto& item : tag.items) {
        auto key = chapter_key(item.native_key);
        if (!key || key->part.empty() || item.kind != ValueKind::Text) continue;
        const auto at = by_number.find(key->number);
        // A name or URL without a valid start has no chapter to belong to and is passed over.
        if (at == by_number.end()) continue;
        Chapter& chapter = found[at->second].chapter;
        auto& value = key->part == "NAME" ? chapter.title : chapter.url;
        // The first value wins, as it does for the start.
        if (!value) value = item.text;
    }
    // By start, then by number (as a number: CHAPTER1000 after CHAPTER999).
    std::stable_sort(found.begin(), found.end(), [](const Numbered& a, const Numbered& b) {
        if (a.chapter.start != b.chapter.start) return a.chapter.start < b.chapter.start;
        if (a.number.size() != b.number.size()) return a.number.size() < b.number.size();
        return a.number < b.number;
    });
    ChapterList list;
    list.format = ChapterFormat::Vorbis;
    list.units_per_second = milliseconds;
    for (auto& n : found) list.chapters.push_back(std::move(n.chapter));
    return list;
}

Status vorbis_put_chapters(Tag& tag, const ChapterChange& change) {
    const auto& chapters = change.chapters;
    if (chapters.size() > most_chapters)
        return write_error("Vorbis: at most 999 chapters fit CHAPTER001 to CHAPTER999, found " + std::to_string(chapters.size()));
    // Ends and starts are compared after this conversion, at the precision that is written, so a
    // difference it removes is no reason to refuse.
    auto ms = [](uint64_t ns) { return rescale(ns, ChapterChange::units_per_second, milliseconds); };
    std::vector<Item> items;
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& chapter = chapters[i];
        const std::string place = " on chapters[" + std::to_string(i) + "]";
        if (chapter.subtitle) return write_error("Vorbis: comments hold no chapter subtitle" + place + ".subtitle");
        if (chapter.picture) return write_error("Vorbis: comments hold no chapter picture" + place + ".picture");
        if (chapter.hidden) return write_error("Vorbis: comments hold no hidden chapter" + place + ".hidden");
        // A chapter ends where the next begins; the last one, at the end of the file.
        if (chapter.end && i + 1 < chapters.size() && ms(*chapter.end) != ms(chapters[i + 1].start))
            return write_error("Vorbis: comments hold no chapter end but the next chapter's start" + place + ".end");
        // Keys count from 1 while error places count from 0: chapters[0] becomes CHAPTER001.
        const std::string key = std::string(prefix) + number_text(i + 1);
        items.push_back(make_text_item(ItemKey::Other, key, time_text(ms(chapter.start))));
        if (chapter.title) items.push_back(make_text_item(ItemKey::Other, key + "NAME", *chapter.title));
        if (chapter.url) items.push_back(make_text_item(ItemKey::Other, key + "URL", *chapter.url));
    }
    // Goes by the key alone, whatever the item's kind or value. With an empty change this removal
    // is the whole effect.
    std::erase_if(tag.items, [](const Item& item) { return is_vorbis_chapter_key(item.native_key); });
    std::move(items.begin(), items.end(), std::back_inserter(tag.items));
    tag.modified = true;
    return ok();
}

}  // namespace melotag::engine
