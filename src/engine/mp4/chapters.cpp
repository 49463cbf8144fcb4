#include "chapters.h"

#include <algorithm>

#include "engine/core/chapter_limits.h"
#include "engine/core/text_encoding.h"

namespace melotag::engine::mp4 {

namespace {

// Bounds what a hostile sample table can make a read walk.
constexpr uint64_t max_chapters = 1 << 16;
constexpr uint64_t max_sample_text = 1 << 16;
constexpr uint64_t max_text_bytes = 1 << 23;  // of all the titles together
constexpr uint32_t text_milliseconds = 1000;  // the time scale of the text tracks written
constexpr size_t nero_limit = 255;            // chapters and title bytes "chpl" holds

struct Track {
    Atom trak;
    uint32_t id = 0;
    FourCC handler = 0;
};

bool is_text_handler(FourCC handler) { return handler == fourcc("text") || handler == fourcc("sbtl"); }

uint32_t track_id_of(ByteView tkhd) {
    const size_t at = !tkhd.empty() && tkhd[0] == 1 ? 20 : 12;
    return tkhd.size() >= at + 4 ? be32(tkhd.data() + at) : 0;
}

Result<std::vector<Track>> tracks_of(ByteSource& space, const Atom& moov) {
    std::vector<Track> out;
    AtomWalker walker(space, moov);
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) return out;
        if ((*next)->type != fourcc("trak")) continue;
        Track track{**next};
        auto tkhd = body_at(space, track.trak, {fourcc("tkhd")});
        if (!tkhd) return tkhd.error();
        track.id = track_id_of(*tkhd);
        auto hdlr = body_at(space, track.trak, {fourcc("mdia"), fourcc("hdlr")});
        if (!hdlr) return hdlr.error();
        if (hdlr->size() >= 12) track.handler = be32(hdlr->data() + 8);
        out.push_back(track);
    }
}

// The track ids a "tref/chap" atom names, in order.
std::vector<uint32_t> ids_of(ByteView chap) {
    std::vector<uint32_t> ids;
    for (size_t at = 0; at + 4 <= chap.size(); at += 4) ids.push_back(be32(chap.data() + at));
    return ids;
}

Result<std::vector<uint32_t>> chapter_references(ByteSource& space, const Atom& trak) {
    auto chap = body_at(space, trak, {fourcc("tref"), fourcc("chap")});
    if (!chap) return chap.error();
    return ids_of(*chap);
}

const Track* track_with_id(const std::vector<Track>& tracks, uint32_t id) {
    for (const Track& t : tracks)
        if (t.id == id && id != 0) return &t;
    return nullptr;
}

// The text tracks that some track names as its chapters; the first is the one read.
Result<std::vector<const Track*>> chapter_tracks(ByteSource& space, const std::vector<Track>& tracks) {
    std::vector<const Track*> out;
    for (const Track& t : tracks) {
        auto ids = chapter_references(space, t.trak);
        if (!ids) return ids.error();
        for (uint32_t id : *ids) {
            const Track* target = track_with_id(tracks, id);
            if (target && is_text_handler(target->handler) && std::find(out.begin(), out.end(), target) == out.end())
                out.push_back(target);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------
// The sample table of a chapter track.

struct Sample {
    uint64_t offset = 0, size = 0, time = 0, duration = 0;
};

struct SampleTable {
    std::vector<Sample> samples;
    uint32_t time_scale = 0;
};

Result<std::optional<SampleTable>> sample_table(ByteSource& space, const Atom& trak, uint32_t movie_scale) {
    auto mdhd = body_at(space, trak, {fourcc("mdia"), fourcc("mdhd")});
    if (!mdhd) return mdhd.error();
    SampleTable table;
    if (mdhd->size() >= 32 && (*mdhd)[0] == 1) table.time_scale = be32(mdhd->data() + 20);
    else if (mdhd->size() >= 20) table.time_scale = be32(mdhd->data() + 12);
    auto stbl = find_path(space, trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl")});
    if (!stbl) return stbl.error();
    if (!*stbl || table.time_scale == 0) return std::optional<SampleTable>();
    auto stts = body_at(space, **stbl, {fourcc("stts")});
    auto stsz = stts ? body_at(space, **stbl, {fourcc("stsz")}) : Result<ByteVec>(stts.error());
    auto stsc = stsz ? body_at(space, **stbl, {fourcc("stsc")}) : Result<ByteVec>(stsz.error());
    auto stco = stsc ? body_at(space, **stbl, {fourcc("stco")}) : Result<ByteVec>(stsc.error());
    auto co64 = stco ? body_at(space, **stbl, {fourcc("co64")}) : Result<ByteVec>(stco.error());
    if (!co64) return co64.error();
    const bool wide = stco->empty();
    const ByteView offsets = wide ? ByteView(*co64) : ByteView(*stco);
    if (stts->size() < 8 || stsz->size() < 12 || stsc->size() < 8 || offsets.size() < 8) return std::optional<SampleTable>();

    // A leading empty edit delays the track: its first sample plays that much later.
    uint64_t delay = 0;
    auto elst = body_at(space, trak, {fourcc("edts"), fourcc("elst")});
    if (!elst) return elst.error();
    if (elst->size() >= 8 && movie_scale) {
        const bool wide_edits = (*elst)[0] == 1;
        const size_t entry = wide_edits ? 20 : 12;
        const uint64_t count = std::min<uint64_t>(be32(elst->data() + 4), (elst->size() - 8) / entry);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = elst->data() + 8 + i * entry;
            const int64_t media_time = wide_edits ? int64_t(be64(e + 8)) : int64_t(int32_t(be32(e + 4)));
            if (media_time != -1) break;
            delay += wide_edits ? be64(e) : be32(e);
        }
        delay = rescale(delay, movie_scale, table.time_scale);
    }

    const uint32_t constant_size = be32(stsz->data() + 4);
    uint64_t count = be32(stsz->data() + 8);
    if (!constant_size) count = std::min<uint64_t>(count, (stsz->size() - 12) / 4);
    count = std::min(count, max_chapters);
    // Times from the run lengths of "stts".
    const uint64_t runs = std::min<uint64_t>(be32(stts->data() + 4), (stts->size() - 8) / 8);
    uint64_t time = delay;
    for (uint64_t r = 0; r < runs && table.samples.size() < count; ++r) {
        const uint64_t n = be32(stts->data() + 8 + r * 8);
        const uint32_t delta = be32(stts->data() + 12 + r * 8);
        for (uint64_t k = 0; k < n && table.samples.size() < count; ++k) {
            Sample s;
            s.time = time;
            s.duration = delta;
            s.size = constant_size ? constant_size : be32(stsz->data() + 12 + table.samples.size() * 4);
            table.samples.push_back(s);
            time += delta;
        }
    }
    // Offsets from the chunks, each holding the samples "stsc" gives it.
    const size_t width = wide ? 8 : 4;
    const uint64_t chunks = std::min<uint64_t>(be32(offsets.data() + 4), (offsets.size() - 8) / width);
    const uint64_t stsc_runs = std::min<uint64_t>(be32(stsc->data() + 4), (stsc->size() - 8) / 12);
    size_t sample = 0;
    uint64_t run = 0;
    for (uint64_t chunk = 0; chunk < chunks && stsc_runs && sample < table.samples.size(); ++chunk) {
        while (run + 1 < stsc_runs && be32(stsc->data() + 8 + (run + 1) * 12) <= chunk + 1) ++run;
        const uint64_t per_chunk = be32(stsc->data() + 8 + run * 12 + 4);
        const uint8_t* o = offsets.data() + 8 + chunk * width;
        uint64_t at = wide ? be64(o) : be32(o);
        for (uint64_t k = 0; k < per_chunk && sample < table.samples.size(); ++k, ++sample) {
            table.samples[sample].offset = at;
            at += table.samples[sample].size;
        }
    }
    table.samples.resize(sample);
    return std::optional<SampleTable>(std::move(table));
}

// A text sample: a 16-bit length and the text (UTF-8, or UTF-16 after a byte order mark),
// then atoms such as its encoding; nullopt when it cannot be read.
Result<std::optional<std::string>> sample_text(ByteSource& file, const Sample& s) {
    if (s.size < 2 || !file.contains(s.offset, s.size)) return std::optional<std::string>();
    auto bytes = file.read_vec(s.offset, std::min(s.size, max_sample_text + 2));
    if (!bytes) return bytes.error();
    const size_t length = std::min<size_t>(be16(bytes->data()), bytes->size() - 2);
    const ByteView text = ByteView(*bytes).subspan(2, length);
    const bool marked = text.size() >= 2 && ((text[0] == 0xFE && text[1] == 0xFF) || (text[0] == 0xFF && text[1] == 0xFE));
    if (!marked) return std::optional<std::string>(to_string(text));
    return std::optional<std::string>(utf16_to_utf8(text.subspan(2), text[0] == 0xFE));
}

Result<std::optional<ChapterList>> read_track_chapters(ByteSource& space, const Atom& trak, uint32_t movie_scale,
                                                       ByteSource& file) {
    auto table = sample_table(space, trak, movie_scale);
    if (!table) return table.error();
    if (!*table || (*table)->samples.empty()) return std::optional<ChapterList>();
    ChapterList list;
    list.format = ChapterFormat::QuickTime;
    list.units_per_second = (*table)->time_scale;
    uint64_t text_bytes = 0;
    for (const Sample& s : (*table)->samples) {
        Chapter chapter;
        chapter.start = s.time;
        chapter.end = s.time + s.duration;
        text_bytes += std::min(s.size, max_sample_text);
        auto text = text_bytes <= max_text_bytes ? sample_text(file, s) : Result<std::optional<std::string>>(std::nullopt);
        if (!text) return text.error();
        if (*text) chapter.title = std::move(**text);
        list.chapters.push_back(std::move(chapter));
    }
    return std::optional<ChapterList>(std::move(list));
}

// "chpl": version, flags, four reserved bytes (version 1), a count, then per chapter its
// start in 100 ns units and a title after its length byte.
std::optional<ChapterList> nero_chapters(ByteView b) {
    if (b.size() < 5) return std::nullopt;
    size_t at = b[0] >= 1 ? 8 : 4;
    if (at >= b.size()) return std::nullopt;
    const size_t count = b[at++];
    ChapterList list;
    list.format = ChapterFormat::Nero;
    list.units_per_second = hundred_nanoseconds;
    for (size_t i = 0; i < count && b.size() - at >= 9; ++i) {
        Chapter chapter;
        chapter.start = be64(b.data() + at);
        const size_t length = std::min<size_t>(b[at + 8], b.size() - at - 9);
        chapter.title = to_string(b.subspan(at + 9, length));
        at += 9 + length;
        list.chapters.push_back(std::move(chapter));
    }
    if (list.chapters.empty()) return std::nullopt;
    return list;
}

uint32_t movie_time_scale(ByteView mvhd) {
    if (mvhd.size() >= 32 && mvhd[0] == 1) return be32(mvhd.data() + 20);
    if (mvhd.size() >= 20) return be32(mvhd.data() + 12);
    return 0;
}

uint64_t movie_duration(ByteView mvhd) {
    if (mvhd.size() >= 32 && mvhd[0] == 1) return be64(mvhd.data() + 24);
    if (mvhd.size() >= 20) return be32(mvhd.data() + 16);
    return 0;
}

// ---------------------------------------------------------------------------------
// Rewriting: the moov atom as a tree of the few containers a chapter edit changes
// (moov, trak, tref, udta); every other atom is kept as its bytes.

struct Node {
    FourCC type = 0;
    ByteVec bytes;  // the whole atom, for one kept as it is
    std::vector<Node> children;
    bool branch = false;
};

bool opens(FourCC parent, FourCC child) {
    return (parent == fourcc("moov") && (child == fourcc("trak") || child == fourcc("udta"))) ||
           (parent == fourcc("trak") && child == fourcc("tref"));
}

Result<Node> tree_of(ByteSource& space, const Atom& atom) {
    Node node;
    node.type = atom.type;
    node.branch = true;
    AtomWalker walker(space, atom);
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) return node;
        const Atom& child = **next;
        if (opens(atom.type, child.type)) {
            auto sub = tree_of(space, child);
            if (!sub) return sub.error();
            node.children.push_back(std::move(*sub));
            continue;
        }
        auto bytes = space.read_vec(child.offset, child.size);
        if (!bytes) return bytes.error();
        Node leaf;
        leaf.type = child.type;
        leaf.bytes = std::move(*bytes);
        // A last child of size 0 runs to its parent's end: written with its size, so that
        // atoms added after it stay outside it.
        if (child.open_ended && child.size <= 0xFFFFFFFFull) store_be32(leaf.bytes.data(), uint32_t(child.size));
        node.children.push_back(std::move(leaf));
    }
}

void render(const Node& node, ByteVec& out) {
    if (!node.branch) {
        append(out, node.bytes);
        return;
    }
    ByteVec body;
    for (const Node& child : node.children) render(child, body);
    put_atom(out, node.type, body);
}

Node leaf_of(FourCC type, ByteView body) {
    Node leaf;
    leaf.type = type;
    put_atom(leaf.bytes, type, body);
    return leaf;
}

ByteView body_of(const Node& leaf) {
    const size_t header = be32(leaf.bytes.data()) == 1 ? 16 : 8;
    return ByteView(leaf.bytes).subspan(std::min(header, leaf.bytes.size()));
}

// The first container of `type` in `parent`, made before the first child of type `before`
// (or last) when there is none.
Node& container_in(Node& parent, FourCC type, FourCC before) {
    for (Node& c : parent.children)
        if (c.type == type && c.branch) return c;
    Node fresh;
    fresh.type = type;
    fresh.branch = true;
    auto at = std::find_if(parent.children.begin(), parent.children.end(), [&](const Node& c) { return c.type == before; });
    return *parent.children.insert(at, std::move(fresh));
}

// Takes the ids in `gone` out of every "tref/chap", dropping atoms left empty.
void drop_references(Node& moov, const std::vector<uint32_t>& gone) {
    for (Node& trak : moov.children) {
        if (trak.type != fourcc("trak") || !trak.branch) continue;
        for (Node& tref : trak.children) {
            if (tref.type != fourcc("tref") || !tref.branch) continue;
            for (Node& chap : tref.children) {
                if (chap.type != fourcc("chap")) continue;
                std::vector<uint32_t> ids = ids_of(body_of(chap));
                std::erase_if(ids, [&](uint32_t id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); });
                ByteVec body;
                for (uint32_t id : ids) put_be32(body, id);
                chap = leaf_of(fourcc("chap"), body);
            }
            std::erase_if(tref.children, [](const Node& c) { return c.type == fourcc("chap") && c.bytes.size() <= 8; });
        }
        std::erase_if(trak.children, [](const Node& c) { return c.type == fourcc("tref") && c.branch && c.children.empty(); });
    }
}

// ---------------------------------------------------------------------------------
// The atoms of a new chapter track.

struct Timed {
    uint64_t start = 0, duration = 0;  // milliseconds
    std::string title;
};

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void put_matrix(ByteVec& out) {
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put_be32(out, v);
}

// Creation and modification times: none.
void put_no_times(ByteVec& out, bool wide) { out.resize(out.size() + (wide ? 16 : 8), 0); }

ByteVec tkhd_body(uint32_t id, uint64_t duration) {
    const bool wide = duration > 0xFFFFFFFFull;
    ByteVec b;
    // Version and flags: in the movie, not enabled (never played, only read for its texts).
    put_be32(b, (wide ? 1u << 24 : 0u) | 0x000002u);
    put_no_times(b, wide);
    put_be32(b, id);
    put_be32(b, 0);  // reserved
    if (wide) put_be64(b, duration);
    else put_be32(b, uint32_t(duration));
    b.resize(b.size() + 8, 0);  // reserved
    put_be16(b, 0);             // layer
    put_be16(b, 0);             // alternate group
    put_be16(b, 0);             // volume
    put_be16(b, 0);             // reserved
    put_matrix(b);
    put_be32(b, 0);  // width
    put_be32(b, 0);  // height
    return b;
}

ByteVec elst_body(uint64_t delay, uint64_t length) {
    const bool wide = delay > 0x7FFFFFFFull || length > 0xFFFFFFFFull;
    ByteVec b;
    put_be32(b, wide ? 1u << 24 : 0u);
    put_be32(b, delay ? 2 : 1);
    auto entry = [&](uint64_t duration, int64_t media_time) {
        if (wide) {
            put_be64(b, duration);
            put_be64(b, uint64_t(media_time));
        } else {
            put_be32(b, uint32_t(duration));
            put_be32(b, uint32_t(int32_t(media_time)));
        }
        put_be32(b, 0x00010000);  // rate 1.0
    };
    if (delay) entry(delay, -1);  // nothing plays before the first chapter
    entry(length, 0);
    return b;
}

ByteVec mdhd_body(uint64_t duration) {
    const bool wide = duration > 0xFFFFFFFFull;
    ByteVec b;
    put_be32(b, wide ? 1u << 24 : 0u);
    put_no_times(b, wide);
    put_be32(b, text_milliseconds);
    if (wide) put_be64(b, duration);
    else put_be32(b, uint32_t(duration));
    put_be16(b, 0x55C4);  // language "und"
    put_be16(b, 0);
    return b;
}

ByteVec hdlr_body() {
    ByteVec b(8, 0);  // version, flags, pre-defined
    put_be32(b, fourcc("text"));
    b.resize(b.size() + 12, 0);
    append(b, std::string_view("Chapters"));
    b.push_back(0);
    return b;
}

// The QuickTime base media header of a text track: "gmin" and the "text" atom's matrix.
ByteVec gmhd_body() {
    ByteVec gmin;
    put_be32(gmin, 0);
    put_be16(gmin, 0x0040);  // graphics mode: copy
    for (int i = 0; i < 3; ++i) put_be16(gmin, 0x8000);  // op color
    put_be16(gmin, 0);  // balance
    put_be16(gmin, 0);
    ByteVec text;
    put_matrix(text);
    ByteVec b;
    put_atom(b, fourcc("gmin"), gmin);
    put_atom(b, fourcc("text"), text);
    return b;
}

ByteVec dinf_body() {
    ByteVec url;
    put_be32(url, 1);  // flags: the media is in this file
    ByteVec dref;
    put_be32(dref, 0);
    put_be32(dref, 1);
    put_atom(dref, fourcc("url "), url);
    ByteVec b;
    put_atom(b, fourcc("dref"), dref);
    return b;
}

// The QuickTime text sample description: display flags, justification, colors, text box,
// font, then a font table with one unnamed font.
ByteVec stsd_body() {
    ByteVec entry(6, 0);
    put_be16(entry, 1);  // data reference index
    put_be32(entry, 1);  // display flags: no auto scale
    put_be32(entry, 1);  // justification: centered
    entry.resize(entry.size() + 6 + 8 + 8, 0);  // background color, default text box, reserved
    put_be16(entry, 1);  // font number
    put_be16(entry, 0);  // font face
    entry.push_back(0);  // reserved
    put_be16(entry, 0);  // reserved
    entry.resize(entry.size() + 6, 0);  // foreground color
    entry.push_back(0);                 // text name: empty
    ByteVec ftab;
    put_be16(ftab, 1);  // one font
    put_be16(ftab, 1);  // its number
    ftab.push_back(0);  // its name: empty
    put_atom(entry, fourcc("ftab"), ftab);
    ByteVec b;
    put_be32(b, 0);
    put_be32(b, 1);
    put_atom(b, fourcc("text"), entry);
    return b;
}

ByteVec sample_of(std::string_view title) {
    const std::string_view text = cut_utf8(title, 0xFFFF);
    ByteVec b;
    put_be16(b, uint16_t(text.size()));
    append(b, text);
    ByteVec encoding;
    put_be32(encoding, 0x00000100);  // UTF-8
    put_atom(b, fourcc("encd"), encoding);
    return b;
}

struct TextTrack {
    ByteVec trak;
    ByteVec samples;
};

TextTrack text_track(uint32_t id, const std::vector<Timed>& chapters, uint32_t movie_scale, bool wide_offsets) {
    TextTrack out;
    ByteVec stts, stsz, stsc, offsets;
    uint64_t media_length = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const Timed& c : chapters) {
        const ByteVec sample = sample_of(c.title);
        put_be32(stsz, uint32_t(sample.size()));
        append(out.samples, sample);
        const uint32_t duration = uint32_t(std::min<uint64_t>(c.duration, 0xFFFFFFFFull));
        if (!runs.empty() && runs.back().second == duration) ++runs.back().first;
        else runs.emplace_back(1, duration);
        media_length += duration;
    }
    put_be32(stts, 0);
    put_be32(stts, uint32_t(runs.size()));
    for (auto [count, duration] : runs) {
        put_be32(stts, count);
        put_be32(stts, duration);
    }
    ByteVec sizes = std::move(stsz);
    stsz.clear();
    put_be32(stsz, 0);
    put_be32(stsz, 0);  // sizes differ: a table follows
    put_be32(stsz, uint32_t(chapters.size()));
    append(stsz, sizes);
    put_be32(stsc, 0);
    put_be32(stsc, 1);
    put_be32(stsc, 1);  // from the first chunk,
    put_be32(stsc, uint32_t(chapters.size()));  // every sample,
    put_be32(stsc, 1);  // with the first description
    put_be32(offsets, 0);
    put_be32(offsets, 1);
    if (wide_offsets) put_be64(offsets, 0);
    else put_be32(offsets, 0);

    ByteVec stbl;
    put_atom(stbl, fourcc("stsd"), stsd_body());
    put_atom(stbl, fourcc("stts"), stts);
    put_atom(stbl, fourcc("stsc"), stsc);
    put_atom(stbl, fourcc("stsz"), stsz);
    put_atom(stbl, wide_offsets ? fourcc("co64") : fourcc("stco"), offsets);
    ByteVec minf;
    put_atom(minf, fourcc("gmhd"), gmhd_body());
    put_atom(minf, fourcc("dinf"), dinf_body());
    put_atom(minf, fourcc("stbl"), stbl);
    ByteVec mdia;
    put_atom(mdia, fourcc("mdhd"), mdhd_body(media_length));
    put_atom(mdia, fourcc("hdlr"), hdlr_body());
    put_atom(mdia, fourcc("minf"), minf);

    const uint64_t delay = rescale(chapters.front().start, text_milliseconds, movie_scale);
    const uint64_t length = rescale(media_length, text_milliseconds, movie_scale);
    ByteVec edts;
    put_atom(edts, fourcc("elst"), elst_body(delay, length));
    ByteVec trak;
    put_atom(trak, fourcc("tkhd"), tkhd_body(id, delay + length));
    put_atom(trak, fourcc("edts"), edts);
    put_atom(trak, fourcc("mdia"), mdia);
    put_atom(out.trak, fourcc("trak"), trak);
    return out;
}

ByteVec chpl_body(const ChapterChange& change) {
    ByteVec b;
    put_be32(b, 0x01000000);  // version 1, no flags
    put_be32(b, 0);           // reserved
    const size_t count = std::min(change.chapters.size(), nero_limit);
    b.push_back(uint8_t(count));
    for (size_t i = 0; i < count; ++i) {
        const Chapter& c = change.chapters[i];
        put_be64(b, rescale(c.start, ChapterChange::units_per_second, hundred_nanoseconds));
        const std::string whole = c.title.value_or("");
        const std::string_view title = cut_utf8(whole, nero_limit);
        b.push_back(uint8_t(title.size()));
        append(b, title);
    }
    return b;
}

// Each chapter lasts until the next one starts; the last until its end, else the end
// of the audio.
std::vector<Timed> timed(const ChapterChange& change, uint64_t movie_ms) {
    std::vector<Timed> out;
    const auto ms = [](uint64_t ns) { return rescale(ns, ChapterChange::units_per_second, text_milliseconds); };
    for (size_t i = 0; i < change.chapters.size(); ++i) {
        const Chapter& c = change.chapters[i];
        Timed t;
        t.start = ms(c.start);
        t.title = c.title.value_or("");
        uint64_t until = 0;
        if (i + 1 < change.chapters.size()) until = ms(change.chapters[i + 1].start);
        else if (c.end) until = ms(*c.end);
        else until = change.duration ? ms(change.duration) : movie_ms;
        t.duration = until > t.start ? until - t.start : 0;
        out.push_back(std::move(t));
    }
    return out;
}

// The chunk offsets of every track but the chapter tracks, and the byte ranges of the
// chapter tracks' samples.
struct MediaUse {
    std::vector<uint64_t> other_chunks;
    std::vector<std::pair<uint64_t, uint64_t>> chapter_ranges;
};

Result<std::vector<uint64_t>> chunk_offsets(ByteSource& space, const Atom& trak) {
    std::vector<uint64_t> out;
    auto stbl = find_path(space, trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl")});
    if (!stbl) return stbl.error();
    if (!*stbl) return out;
    for (FourCC type : {fourcc("stco"), fourcc("co64")}) {
        auto table = body_at(space, **stbl, {type});
        if (!table) return table.error();
        if (table->size() < 8) continue;
        const size_t width = type == fourcc("co64") ? 8 : 4;
        const uint64_t count = std::min<uint64_t>(be32(table->data() + 4), (table->size() - 8) / width);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = table->data() + 8 + i * width;
            out.push_back(width == 8 ? be64(e) : be32(e));
        }
    }
    return out;
}

// The last top-level atom, when it is an "mdat" that only the chapter tracks use.
Result<std::optional<Atom>> reclaimable_media(ByteSource& file, ByteSource& space, const std::vector<Track>& tracks,
                                              const std::vector<const Track*>& chapters, uint32_t movie_scale) {
    if (chapters.empty()) return std::optional<Atom>();
    AtomWalker top(file, 0, file.size());
    std::optional<Atom> last;
    while (true) {
        auto next = top.next();
        if (!next) return std::optional<Atom>();  // a damaged tail is left alone
        if (!*next) break;
        if ((*next)->type == fourcc("moof")) return std::optional<Atom>();
        last = **next;
    }
    if (!last || last->type != fourcc("mdat")) return std::optional<Atom>();
    const auto inside = [&](uint64_t at, uint64_t size) { return at >= last->body() && at <= last->end() && size <= last->end() - at; };
    bool any = false;
    for (const Track& t : tracks) {
        const bool is_chapter_track = std::find(chapters.begin(), chapters.end(), &t) != chapters.end();
        if (is_chapter_track) {
            auto table = sample_table(space, t.trak, movie_scale);
            if (!table) return table.error();
            if (!*table) continue;
            for (const Sample& s : (*table)->samples) {
                if (!inside(s.offset, s.size)) return std::optional<Atom>();
                any = true;
            }
            continue;
        }
        auto chunks = chunk_offsets(space, t.trak);
        if (!chunks) return chunks.error();
        for (uint64_t at : *chunks)
            if (at >= last->offset && at < last->end()) return std::optional<Atom>();
    }
    if (!any) return std::optional<Atom>();
    return last;
}

}  // namespace

Result<std::optional<ChapterList>> read_chapters(ByteSource& space, const Atom& moov, ByteSource& file) {
    auto tracks = tracks_of(space, moov);
    if (!tracks) return tracks.error();
    auto mvhd = body_at(space, moov, {fourcc("mvhd")});
    if (!mvhd) return mvhd.error();
    auto referenced = chapter_tracks(space, *tracks);
    if (!referenced) return referenced.error();
    if (!referenced->empty()) {
        auto list = read_track_chapters(space, referenced->front()->trak, movie_time_scale(*mvhd), file);
        if (!list) return list.error();
        if (*list) return list;
    }
    auto chpl = body_at(space, moov, {fourcc("udta"), fourcc("chpl")});
    if (!chpl) return chpl.error();
    return nero_chapters(*chpl);
}

Result<ChapterRewrite> rewrite_chapters(ByteSource& file, ByteView moov_bytes, const ChapterChange& change) {
    if (auto field = unstorable_chapter_field(change.chapters, false))
        return write_error("Mp4: " + *field);
    MemorySource space(moov_bytes);
    Atom moov;
    {
        AtomWalker top(space, 0, moov_bytes.size());
        auto first = top.next();
        if (!first) return first.error();
        if (!*first) return write_error("Mp4: The file has no \"moov\" atom");
        moov = **first;
    }
    auto tracks = tracks_of(space, moov);
    if (!tracks) return tracks.error();
    auto mvhd = body_at(space, moov, {fourcc("mvhd")});
    if (!mvhd) return mvhd.error();
    const uint32_t movie_scale = movie_time_scale(*mvhd);
    auto old = chapter_tracks(space, *tracks);
    if (!old) return old.error();

    ChapterRewrite out;
    auto reclaimed = reclaimable_media(file, space, *tracks, *old, movie_scale);
    if (!reclaimed) return reclaimed.error();
    out.reclaimed = *reclaimed;

    auto tree = tree_of(space, moov);
    if (!tree) return tree.error();
    Node& root = *tree;
    std::vector<uint32_t> gone;
    for (const Track* t : *old) gone.push_back(t->id);
    // The chapter tracks out, by their place among the traks.
    {
        size_t index = 0;
        std::erase_if(root.children, [&](const Node& n) {
            if (n.type != fourcc("trak")) return false;
            const Track& t = (*tracks)[index++];
            return std::find(old->begin(), old->end(), &t) != old->end();
        });
    }
    drop_references(root, gone);
    for (Node& n : root.children)
        if (n.type == fourcc("udta") && n.branch) std::erase_if(n.children, [](const Node& c) { return c.type == fourcc("chpl"); });

    const bool track_form = change.mp4_forms != Mp4ChapterForms::Nero;
    const bool nero_form = change.mp4_forms != Mp4ChapterForms::QuickTime;
    if (!change.chapters.empty() && track_form) {
        auto mvex = find_child(space, moov, fourcc("mvex"));
        if (!mvex) return mvex.error();
        if (*mvex) return write_error("Mp4: Chapters cannot be written as a track into a fragmented file");
        const Track* sound = nullptr;
        for (const Track& t : *tracks)
            if (t.handler == fourcc("soun") && !sound) sound = &t;
        if (!sound) return write_error("Mp4: The file has no sound track to give chapters to");
        if (mvhd->size() < 100 || movie_scale == 0) return write_error("Mp4: Encountered an invalid movie header");

        // A new track id: the movie header's next one, unless a track already has it.
        const size_t next_at = (*mvhd)[0] == 1 ? 108 : 96;
        if (mvhd->size() < next_at + 4) return write_error("Mp4: Encountered an invalid movie header");
        uint32_t id = be32(mvhd->data() + next_at);
        for (const Track& t : *tracks)
            if (t.id >= id) id = t.id + 1;
        if (id == 0 || id == 0xFFFFFFFF) return write_error("Mp4: No track id is left for the chapter track");
        out.track_id = id;

        const uint64_t movie_ms = rescale(movie_duration(*mvhd), movie_scale, text_milliseconds);
        TextTrack text = text_track(id, timed(change, movie_ms), movie_scale, file.size() > 0x7FFFFFFFull);
        out.samples = std::move(text.samples);

        // The movie header's next id, the new track after the last one, and the sound
        // track's reference, into its own "tref" when it has one.
        size_t sound_index = 0, last_trak = 0;
        for (size_t i = 0; i < root.children.size(); ++i) {
            Node& n = root.children[i];
            if (n.type == fourcc("mvhd") && !n.branch) store_be32(n.bytes.data() + (n.bytes.size() - mvhd->size()) + next_at, id + 1);
            if (n.type != fourcc("trak")) continue;
            last_trak = i;
            for (const Node& c : n.children)
                if (c.type == fourcc("tkhd") && track_id_of(body_of(c)) == sound->id) sound_index = i;
        }
        Node* tref = &container_in(root.children[sound_index], fourcc("tref"), fourcc("mdia"));
        Node* chap = nullptr;
        for (Node& c : tref->children)
            if (c.type == fourcc("chap") && !chap) chap = &c;
        ByteVec ids;
        put_be32(ids, id);  // first: readers take the first text track it names
        if (chap) append(ids, body_of(*chap));
        if (chap) *chap = leaf_of(fourcc("chap"), ids);
        else tref->children.push_back(leaf_of(fourcc("chap"), ids));

        Node trak;
        trak.type = fourcc("trak");
        trak.bytes = std::move(text.trak);
        root.children.insert(root.children.begin() + ptrdiff_t(last_trak + 1), std::move(trak));
    }
    if (!change.chapters.empty() && nero_form) {
        container_in(root, fourcc("udta"), 0).children.push_back(leaf_of(fourcc("chpl"), chpl_body(change)));
    }
    render(root, out.moov);
    return out;
}

Status set_chapter_chunk_offset(ByteVec& moov_bytes, uint32_t track_id, uint64_t offset) {
    MemorySource space(moov_bytes);
    AtomWalker top(space, 0, moov_bytes.size());
    auto moov = top.next();
    if (!moov) return moov.error();
    if (!*moov) return write_error("Mp4: The file has no \"moov\" atom");
    auto tracks = tracks_of(space, **moov);
    if (!tracks) return tracks.error();
    const Track* track = track_with_id(*tracks, track_id);
    if (!track) return write_error("Mp4: The chapter track went missing");
    auto stbl = find_path(space, track->trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl")});
    if (!stbl) return stbl.error();
    for (FourCC type : {fourcc("stco"), fourcc("co64")}) {
        auto table = find_child(space, **stbl, type);
        if (!table) return table.error();
        if (!*table) continue;
        uint8_t* entry = moov_bytes.data() + (*table)->body() + 8;
        if (type == fourcc("co64")) {
            store_be64(entry, offset);
        } else {
            if (offset > 0xFFFFFFFFull) return write_error("Mp4: Chunk offsets would no longer fit in 32 bits");
            store_be32(entry, uint32_t(offset));
        }
        return ok();
    }
    return write_error("Mp4: The chapter track went missing");
}

ByteVec chapter_media_atom(ByteView samples) {
    ByteVec out;
    put_atom(out, fourcc("mdat"), samples);
    return out;
}

}  // namespace melotag::engine::mp4
