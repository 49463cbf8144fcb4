#include "chapters.h"

#include <algorithm>
#include <map>

#include "v2.h"
#include "v2_frames.h"
#include "v2_text.h"

namespace melotag::engine {

namespace {

using namespace id3v2;
namespace text = id3v2_text;

constexpr uint32_t no_offset = 0xFFFFFFFF;
constexpr uint8_t toc_ordered = 0x01, toc_top_level = 0x02;
constexpr size_t most_listed = 255;  // the table's child count is one byte

// The frame's content, when it is neither compressed nor encrypted.
std::optional<ByteView> content_of(const Item& item) {
    if (item.kind != ValueKind::Binary || (item.flags & (fmt_compressed | fmt_encrypted))) return std::nullopt;
    ByteView c(item.binary);
    if (item.flags & fmt_grouping) {
        if (c.empty()) return std::nullopt;
        c = c.subspan(1);
    }
    return c;
}

// Embedded frames, parsed as the frames of a tag of that version.
Tag embedded_frames(ByteView frames, uint8_t version) {
    if (frames.empty() || frames.size() > max_syncsafe || (version != 3 && version != 4)) return Tag(TagType::Id3v2);
    ByteVec whole = {'I', 'D', '3', version, 0, 0};
    put_syncsafe(whole, uint32_t(frames.size()));
    append(whole, frames);
    auto parsed = parse_id3v2(whole);
    return parsed ? std::move(parsed.value()) : Tag(TagType::Id3v2);
}

// Embedded frames rendered for `version`, without the tag header.
ByteVec render_embedded(Tag frames, uint8_t version) {
    frames.write_version = version;
    auto rendered = render_id3v2(frames, 0);
    if (!rendered || rendered->size() < header_size) return {};
    return ByteVec(rendered->begin() + header_size, rendered->end());
}

// Where the embedded frames start: after the element id and the CHAP times, or after
// the CTOC flags, count and child ids. Nullopt when the fixed part does not fit.
struct Element {
    std::string id;
    size_t frames_at = 0;
    uint32_t start = 0, end = 0;      // CHAP
    uint8_t flags = 0;                // CTOC
    std::vector<std::string> children;  // CTOC
};

// A frame header: an identifier, then a size that fits what follows (read either way).
bool frame_starts(ByteView c) {
    if (c.size() < header_size || !valid_id(to_string(c.first(4)))) return false;
    const uint64_t left = c.size() - header_size;
    return be32(c.data() + 4) <= left || (is_syncsafe(c.data() + 4) && syncsafe(c.data() + 4) <= left);
}

std::optional<Element> read_element(std::string_view frame_id, ByteView c) {
    Element element;
    auto id = text::decode_terminated(text::latin1, c, 0);
    element.id = std::move(id.text);
    size_t at = id.next;
    if (frame_id == "CHAP") {
        if (c.size() - at < 16) return std::nullopt;
        element.start = be32(c.data() + at);
        element.end = be32(c.data() + at + 4);
        element.frames_at = at + 16;
        return element;
    }
    if (c.size() - at < 2) return std::nullopt;
    element.flags = c[at];
    const size_t count = c[at + 1];
    at += 2;
    auto read_child = [&] {
        auto child = text::decode_terminated(text::latin1, c, at);
        element.children.push_back(std::move(child.text));
        at = std::min(child.next, c.size());
    };
    for (size_t i = 0; i < count && at < c.size(); ++i) read_child();
    // The count is one byte: some writers store it modulo 256 and list every child. More
    // ids where no embedded frame starts are taken when they make up whole multiples of 256.
    const size_t counted = element.children.size(), counted_end = at;
    while (at < c.size() && !frame_starts(c.subspan(at))) read_child();
    const size_t extra = element.children.size() - counted;
    if (extra % 256 != 0) {
        element.children.resize(counted);
        at = counted_end;
    }
    element.frames_at = at;
    return element;
}

std::optional<std::string> first_value(const Tag& frames, std::string_view id) {
    for (const auto& item : frames.items) {
        if (item.native_key != id && !(id == "TIT2" && item.key == ItemKey::Title)) continue;
        if (item.kind != ValueKind::Binary) return item.text;
        if (auto content = id3v2_frame_content(item); content && !content->values.empty()) return content->values[0];
    }
    return std::nullopt;
}

Chapter chapter_of(const Element& element, ByteView c, uint8_t version) {
    Chapter chapter;
    chapter.id = element.id;
    chapter.start = element.start;
    if (element.end >= element.start && element.end != no_offset) chapter.end = element.end;
    const Tag frames = embedded_frames(c.subspan(element.frames_at), version);
    chapter.title = first_value(frames, "TIT2");
    chapter.subtitle = first_value(frames, "TIT3");
    chapter.url = first_value(frames, "WXXX");
    if (!frames.pictures.empty()) chapter.picture = frames.pictures.front();
    return chapter;
}

void sort_by_start(std::vector<Chapter>& chapters) {
    std::stable_sort(chapters.begin(), chapters.end(), [](const Chapter& a, const Chapter& b) { return a.start < b.start; });
}

ByteVec latin1_id(std::string_view id) {
    ByteVec out;
    append(out, text::utf8_to_latin1(id));
    out.push_back(0);
    return out;
}

}  // namespace

std::optional<ChapterList> id3v2_chapters(const Tag& tag) {
    std::vector<Chapter> chapters;
    std::vector<Element> tables;
    for (const auto& item : tag.items) {
        if (item.native_key != "CHAP" && item.native_key != "CTOC") continue;
        auto c = content_of(item);
        if (!c) continue;
        auto element = read_element(item.native_key, *c);
        if (!element) continue;
        if (item.native_key == "CHAP") chapters.push_back(chapter_of(*element, *c, tag.version));
        else tables.push_back(std::move(*element));
    }
    if (chapters.empty()) return std::nullopt;
    ChapterList list;
    list.format = ChapterFormat::Id3v2;
    list.units_per_second = milliseconds;
    const bool any_top = std::any_of(tables.begin(), tables.end(), [](const Element& t) { return t.flags & toc_top_level; });
    if (!any_top) {
        sort_by_start(chapters);
        list.chapters = std::move(chapters);
        return list;
    }
    // Depth first from each top-level table; each chapter and table is taken once. An
    // element id names its first frame; a later frame with the same id is reached by none.
    std::map<std::string_view, size_t> chapter_index, table_index;
    for (size_t i = chapters.size(); i-- > 0;) chapter_index[*chapters[i].id] = i;
    for (size_t t = tables.size(); t-- > 0;) table_index[tables[t].id] = t;
    std::vector<bool> taken(chapters.size()), visited(tables.size());
    for (size_t top = 0; top < tables.size(); ++top) {
        if (!(tables[top].flags & toc_top_level) || visited[top]) continue;
        std::vector<Chapter> reached;
        std::vector<std::pair<size_t, size_t>> stack = {{top, 0}};  // table, next child
        visited[top] = true;
        while (!stack.empty()) {
            auto& [table, next] = stack.back();
            if (next == tables[table].children.size()) {
                stack.pop_back();
                continue;
            }
            const std::string& child = tables[table].children[next++];
            if (auto i = chapter_index.find(child); i != chapter_index.end()) {
                if (!taken[i->second]) reached.push_back(chapters[i->second]);
                taken[i->second] = true;
            }
            if (auto t = table_index.find(child); t != table_index.end()) {
                if (!visited[t->second]) stack.emplace_back(t->second, 0);
                visited[t->second] = true;
            }
        }
        if (!(tables[top].flags & toc_ordered)) sort_by_start(reached);
        std::move(reached.begin(), reached.end(), std::back_inserter(list.chapters));
    }
    std::vector<Chapter> hidden;
    for (size_t i = 0; i < chapters.size(); ++i)
        if (!taken[i]) {
            hidden.push_back(std::move(chapters[i]));
            hidden.back().hidden = true;
        }
    sort_by_start(hidden);
    std::move(hidden.begin(), hidden.end(), std::back_inserter(list.chapters));
    return list;
}

Status id3v2_put_chapters(Tag& tag, const ChapterChange& change) {
    const auto& chapters = change.chapters;
    const size_t listed = size_t(std::count_if(chapters.begin(), chapters.end(), [](const Chapter& c) { return !c.hidden; }));
    if (chapters.size() > most_listed)
        return write_error("Id3v2: at most 255 chapters fit a table of contents, found " + std::to_string(chapters.size()));
    // Element ids: the given ones, else ch0, ch1, ...; the table's "toc" unless a chapter has it.
    std::vector<std::string> ids;
    auto used = [&](const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end() ||
               std::any_of(chapters.begin(), chapters.end(), [&](const Chapter& c) { return c.id == id; });
    };
    for (size_t i = 0; i < chapters.size(); ++i) {
        if (chapters[i].id) {
            if (chapters[i].id->empty() || chapters[i].id->find('\0') != std::string::npos)
                return write_error("Id3v2: a chapter id is a non-empty text without NUL on chapters[" + std::to_string(i) + "].id");
            ids.push_back(*chapters[i].id);
            continue;
        }
        std::string id = "ch" + std::to_string(i);
        for (size_t n = 1; used(id); ++n) id = "ch" + std::to_string(i) + "_" + std::to_string(n);
        ids.push_back(std::move(id));
    }
    std::string toc = "toc";
    for (size_t n = 1; std::find(ids.begin(), ids.end(), toc) != ids.end(); ++n) toc = "toc" + std::to_string(n);

    std::vector<Item> frames;
    auto ms = [](uint64_t ns) { return rescale(ns, ChapterChange::units_per_second, milliseconds); };
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& chapter = chapters[i];
        const uint64_t start = ms(chapter.start);
        uint64_t end = chapter.end ? ms(*chapter.end)
                       : i + 1 < chapters.size() ? ms(chapters[i + 1].start)
                                                 : ms(change.duration);
        end = std::max(end, start);
        if (end >= no_offset)
            return write_error("Id3v2: a chapter time past 4294967294 ms on chapters[" + std::to_string(i) + "]");
        ByteVec body = latin1_id(ids[i]);
        put_be32(body, uint32_t(start));
        put_be32(body, uint32_t(end));
        put_be32(body, no_offset);
        put_be32(body, no_offset);
        Tag embedded(TagType::Id3v2);
        if (chapter.title) embedded.items.push_back(make_text_item(ItemKey::Title, "TIT2", *chapter.title));
        if (chapter.subtitle) embedded.items.push_back(make_text_item(ItemKey::Other, "TIT3", *chapter.subtitle));
        if (chapter.url) {
            // WXXX keeps its URL in Latin-1: a character beyond it would be lost.
            const std::string latin1 = text::utf8_to_latin1(*chapter.url);
            if (text::latin1_to_utf8(ByteView(reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size())) != *chapter.url)
                return write_error("Id3v2: a chapter URL holds Latin-1 characters alone on chapters[" + std::to_string(i) + "].url");
            embedded.items.push_back(make_text_item(ItemKey::Other, "WXXX", *chapter.url));
        }
        if (chapter.picture) embedded.pictures.push_back(*chapter.picture);
        append(body, render_embedded(std::move(embedded), tag.write_version));
        frames.push_back(make_binary_item("CHAP", std::move(body)));
    }
    std::erase_if(tag.items, [](const Item& item) { return item.native_key == "CHAP" || item.native_key == "CTOC"; });
    if (!chapters.empty()) {
        ByteVec body = latin1_id(toc);
        body.push_back(toc_top_level | toc_ordered);
        body.push_back(uint8_t(listed));
        for (size_t i = 0; i < chapters.size(); ++i)
            if (!chapters[i].hidden) append(body, latin1_id(ids[i]));
        tag.items.push_back(make_binary_item("CTOC", std::move(body)));
    }
    std::move(frames.begin(), frames.end(), std::back_inserter(tag.items));
    tag.modified = true;
    return ok();
}

void id3v2_recode_chapter_items(Tag& tag, uint8_t from, uint8_t to) {
    for (auto& item : tag.items)
        if (item.kind == ValueKind::Binary && !(item.flags & (fmt_grouping | fmt_compressed | fmt_encrypted)))
            if (auto body = id3v2_recode_chapter_frame(item.native_key, item.binary, from, to)) item.binary = std::move(*body);
}

std::optional<ByteVec> id3v2_recode_chapter_frame(std::string_view id, ByteView body, uint8_t from, uint8_t to) {
    if (id != "CHAP" && id != "CTOC") return std::nullopt;
    auto element = read_element(id, body);
    if (!element) return std::nullopt;
    ByteVec out(body.begin(), body.begin() + element->frames_at);
    if (element->frames_at == body.size()) return out;
    append(out, render_embedded(embedded_frames(body.subspan(element->frames_at), from), to));
    return out;
}

}  // namespace melotag::engine
