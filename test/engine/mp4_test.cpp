#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "engine/core/container.h"
#include "engine/mp4/atoms.h"
#include "engine/mp4/items.h"
#include "engine/core/role_keys.h"
#include "engine_helpers.h"

using namespace melotag::engine;
using namespace melotag::engine::mp4;
using engine_helpers::atom;
using engine_helpers::be32_bytes;
using engine_helpers::be64_bytes;
using engine_helpers::bytes_of;
using engine_helpers::cat;

namespace {

size_t find(ByteView hay, ByteView needle, size_t from = 0) {
    auto it = std::search(hay.begin() + long(from), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

size_t find(ByteView hay, std::string_view needle, size_t from = 0) {
    const auto* data = reinterpret_cast<const uint8_t*>(needle.data());
    auto it = std::search(hay.begin() + long(from), hay.end(), data, data + needle.size());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

Result<std::vector<Atom>> walk(const ByteVec& bytes) {
    MemorySource source(bytes);
    AtomWalker walker(source, 0, bytes.size());
    std::vector<Atom> atoms;
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) return atoms;
        atoms.push_back(**next);
    }
}

// A small file: ftyp, moov with one sound track whose chunk offset table ("stco" or
// "co64") points into mdat, and mdat; `udta` goes into moov, `after_moov` right after it.
struct FileParts {
    bool wide_offsets = false;
    bool moov_first = true;
    ByteVec udta = {};
    ByteVec after_moov = {};
    uint32_t table_count = 3;
};

ByteVec chunk_table(bool wide, uint32_t count, const std::vector<uint64_t>& offsets) {
    ByteVec body = be32_bytes(0);
    put_be32(body, count);
    for (uint64_t o : offsets) wide ? put_be64(body, o) : put_be32(body, uint32_t(o));
    return atom(wide ? "co64" : "stco", body);
}

ByteVec make_file(const FileParts& parts) {
    const ByteVec ftyp = atom("ftyp", bytes_of("M4A \0\0\0\0M4A mp42"));
    ByteVec payload(600);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + 7);
    const ByteVec mdat = atom("mdat", payload);
    auto moov_with = [&](const std::vector<uint64_t>& offsets) {
        const ByteVec hdlr = atom("hdlr", cat({be32_bytes(0), be32_bytes(0), bytes_of("soun"), ByteVec(13, 0)}));
        const ByteVec stbl = atom("stbl", chunk_table(parts.wide_offsets, parts.table_count, offsets));
        const ByteVec trak = atom("trak", atom("mdia", cat({hdlr, atom("minf", stbl)})));
        return atom("moov", cat({trak, parts.udta}));
    };
    const size_t moov_size = moov_with({0, 0, 0}).size();
    const uint64_t mdat_body = ftyp.size() + (parts.moov_first ? moov_size + parts.after_moov.size() : 0) + 8;
    const ByteVec moov = moov_with({mdat_body, mdat_body + 200, mdat_body + 450});
    return parts.moov_first ? cat({ftyp, moov, parts.after_moov, mdat}) : cat({ftyp, mdat, moov, parts.after_moov});
}

// The eight bytes at every chunk offset of the file's table: what the offsets point at.
std::vector<ByteVec> chunk_heads(const ByteVec& file) {
    std::vector<ByteVec> heads;
    size_t at = find(file, "stco");
    const bool wide = at == std::string::npos;
    if (wide) at = find(file, "co64");
    const uint32_t count = be32(file.data() + at + 8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = file.data() + at + 12 + i * (wide ? 8 : 4);
        const uint64_t offset = wide ? be64(entry) : be32(entry);
        heads.emplace_back(file.begin() + long(offset), file.begin() + long(offset) + 8);
    }
    return heads;
}

Tag tag_with(std::initializer_list<std::pair<ItemKey, std::string>> items) {
    Tag tag(TagType::Mp4Ilst);
    for (const auto& [key, text] : items) {
        Item item;
        item.key = key;
        item.text = text;
        tag.items.push_back(item);
    }
    tag.modified = true;
    return tag;
}

Result<ByteVec> write(const ByteVec& file, const Tag& tag) {
    MemorySource target(file);
    if (auto status = write_mp4_tag(target, ContainerType::Mp4, tag); !status) return status.error();
    return target.take();
}

Result<Tag> read_tag(const ByteVec& file) {
    MemorySource source(file);
    auto parsed = parse_mp4(source, ContainerType::Mp4);
    if (!parsed) return parsed.error();
    if (parsed->tags.empty()) return Tag(TagType::Mp4Ilst);
    return parsed->tags.front();
}

// Records every read, to show which bytes a parse touches.
class WatchedSource final : public ByteSource {
public:
    explicit WatchedSource(ByteView bytes) : inner_(bytes) {}
    uint64_t size() const override { return inner_.size(); }
    Status read(uint64_t offset, std::span<uint8_t> out) override {
        reads.push_back({offset, out.size()});
        return inner_.read(offset, out);
    }
    std::vector<std::pair<uint64_t, uint64_t>> reads;

private:
    MemorySource inner_;
};

}  // namespace

TEST_CASE("mp4 atom walk checks every size against the space") {
    struct Case {
        const char* name;
        ByteVec bytes;
        std::vector<std::pair<uint64_t, uint8_t>> expected;  // size and header size; empty: failure
    };
    const ByteVec free8 = atom("free", {});
    const Case cases[] = {
        {"two plain atoms", cat({free8, atom("mdat", ByteVec(4, 1))}), {{8, 8}, {12, 8}}},
        {"64-bit size", cat({be32_bytes(1), bytes_of("mdat"), be64_bytes(20), ByteVec(4, 9)}), {{20, 16}}},
        {"size 0 runs to the end", cat({free8, be32_bytes(0), bytes_of("mdat"), ByteVec(30, 2)}), {{8, 8}, {38, 8}}},
        {"zero terminator", cat({free8, ByteVec(4, 0)}), {{8, 8}}},
        {"size below the header", cat({be32_bytes(7), bytes_of("free")}), {}},
        {"64-bit size below its header", cat({be32_bytes(1), bytes_of("mdat"), be64_bytes(15)}), {}},
        {"64-bit header cut short", cat({be32_bytes(1), bytes_of("mdat"), ByteVec(4, 0)}), {}},
        {"size past the end", cat({free8, be32_bytes(40), bytes_of("mdat"), ByteVec(8, 0)}), {}},
        {"64-bit size past the end", cat({be32_bytes(1), bytes_of("mdat"), be64_bytes(1ull << 40)}), {}},
        {"junk tail", cat({free8, bytes_of("TAG")}), {}},
    };
    for (const auto& c : cases) {
        auto atoms = walk(c.bytes);
        if (c.expected.empty()) {
            CHECK(!atoms);
            if (atoms) std::fprintf(stderr, "  case: %s\n", c.name);
            continue;
        }
        CHECK(bool(atoms));
        if (!atoms) {
            std::fprintf(stderr, "  case: %s\n", c.name);
            continue;
        }
        CHECK(atoms->size() == c.expected.size());
        for (size_t i = 0; i < std::min(atoms->size(), c.expected.size()); ++i) {
            CHECK((*atoms)[i].size == c.expected[i].first);
            CHECK((*atoms)[i].header_size == c.expected[i].second);
        }
    }
}

TEST_CASE("mp4 parse refuses atoms that overrun their parent") {
    const ByteVec ilst_item = atom("\xA9nam", atom("data", cat({be32_bytes(1), be32_bytes(0), bytes_of("x")})));
    auto meta_with = [](const ByteVec& ilst) { return atom("meta", cat({be32_bytes(0), ilst})); };
    ByteVec good = make_file({.udta = atom("udta", meta_with(atom("ilst", ilst_item)))});
    CHECK(bool(read_tag(good)));

    ByteVec overrun_item = ilst_item;
    overrun_item[3] = uint8_t(overrun_item[3] + 4);  // the item claims bytes past ilst
    ByteVec broken_ilst = atom("ilst", overrun_item);
    ByteVec broken = make_file({.udta = atom("udta", meta_with(broken_ilst))});
    CHECK(!read_tag(broken));

    ByteVec bad_data = ilst_item;
    bad_data[11] = uint8_t(bad_data[11] + 1);  // data runs past its item
    CHECK(!read_tag(make_file({.udta = atom("udta", meta_with(atom("ilst", bad_data)))})));
}

TEST_CASE("mp4 parse reads only moov, never mdat") {
    for (bool moov_first : {true, false}) {
        const ByteVec file = make_file({.moov_first = moov_first});
        const size_t mdat_body = find(file, "mdat") + 4;
        const size_t mdat_end = mdat_body - 8 + be32(file.data() + mdat_body - 8);
        WatchedSource source(file);
        CHECK(bool(parse_mp4(source, ContainerType::Mp4)));
        for (const auto& [offset, length] : source.reads) CHECK(offset + length <= mdat_body || offset >= mdat_end);
    }
}

TEST_CASE("mp4 items come back as written, pairs split, unknown atoms kept exactly") {
    Tag tag = tag_with({{ItemKey::Title, "T"},
                        {ItemKey::TrackArtist, "A"},
                        {ItemKey::TrackArtists, "A, B"},
                        {ItemKey::AlbumTitle, "Al"},
                        {ItemKey::RecordingDate, "2023"},
                        {ItemKey::Genre, "G"},
                        {ItemKey::TrackNumber, "3"},
                        {ItemKey::TrackTotal, "12"},
                        {ItemKey::DiscTotal, "2"},
                        {ItemKey::AlbumArtist, "AA"},
                        {ItemKey::Comment, "C"},
                        {ItemKey::Year, "2023"}});  // no place in MP4: dropped
    Item unknown;
    unknown.native_key = "\xC2\xA9wrt";
    unknown.kind = ValueKind::Binary;
    unknown.binary = atom("\xA9wrt", atom("data", cat({be32_bytes(2), be32_bytes(0), ByteVec{0, 'x'}})));
    tag.items.insert(tag.items.begin() + 1, unknown);
    Picture front;
    front.mime = "image/png";
    front.data = {0x89, 'P', 'N', 'G', 1};
    Picture other = front;
    other.mime = "image/gif";
    tag.pictures = {front, other};

    auto file = write(make_file({}), tag);
    CHECK(bool(file));
    if (!file) return;
    CHECK(find(*file, "trkn") != std::string::npos);
    const size_t trkn = find(*file, "trkn") - 4;
    CHECK((ByteVec(file->begin() + long(trkn) + 24, file->begin() + long(trkn) + 32) == ByteVec{0, 0, 0, 3, 0, 12, 0, 0}));
    const size_t disk = find(*file, "disk") - 4;
    CHECK(be32(file->data() + disk) == 8 + 16 + 6);
    CHECK(find(*file, unknown.binary) != std::string::npos);

    auto back = read_tag(*file);
    CHECK(bool(back));
    if (!back) return;
    std::vector<std::pair<ItemKey, std::string>> items;
    for (const auto& item : back->items) {
        items.emplace_back(item.key, item.key == ItemKey::Other ? item.native_key : item.text);
        if (item.key != ItemKey::Other) CHECK(item.native_key == native_key_for(item.key, TagType::Mp4Ilst));
    }
    const std::vector<std::pair<ItemKey, std::string>> expected = {
        {ItemKey::Title, "T"},         {ItemKey::Other, "\xC2\xA9wrt"}, {ItemKey::TrackArtist, "A"},
        {ItemKey::TrackArtists, "A, B"}, {ItemKey::AlbumTitle, "Al"},  {ItemKey::RecordingDate, "2023"},
        {ItemKey::Genre, "G"},         {ItemKey::TrackNumber, "3"},    {ItemKey::TrackTotal, "12"},
        {ItemKey::DiscTotal, "2"},     {ItemKey::AlbumArtist, "AA"},   {ItemKey::Comment, "C"},
    };
    CHECK(items == expected);
    CHECK(back->items[1].binary == unknown.binary);
    CHECK(back->pictures.size() == 2);
    if (back->pictures.size() == 2) {
        CHECK(back->pictures[0].type == 3 && back->pictures[0].mime == "image/png" && back->pictures[0].data == front.data);
        CHECK(back->pictures[1].type == 0 && back->pictures[1].mime == "image/gif");
    }
    // A second save of what was read gives the same bytes.
    back->modified = true;
    auto again = write(*file, *back);
    CHECK(bool(again) && *again == *file);
}

TEST_CASE("mp4 refuses pictures it has no data type for, changing nothing") {
    for (const char* mime : {"image/tiff", "image/webp", ""}) {
        Tag tag = tag_with({{ItemKey::Title, "T"}});
        Picture picture;
        picture.mime = mime;
        picture.data = {1, 2, 3};
        tag.pictures.push_back(picture);
        const ByteVec file = make_file({});
        MemorySource target(file);
        auto status = write_mp4_tag(target, ContainerType::Mp4, tag);
        CHECK(!status && status.error().text == "Mp4: Attempted to write an unsupported picture format");
        CHECK(target.take() == file);
    }
}

TEST_CASE("mp4 save moves chunk offsets with moov and uses free space when it fits") {
    struct Case {
        const char* name;
        FileParts parts;
        bool grows;  // whether the first save must make the file larger
    };
    const ByteVec roomy_udta = atom("udta", atom("free", ByteVec(300, 0)));
    const Case cases[] = {
        {"stco, moov first", {}, true},
        {"co64, moov first", {.wide_offsets = true}, true},
        {"moov last", {.moov_first = false}, true},
        {"free inside udta", {.udta = roomy_udta}, false},
        {"free after moov", {.after_moov = atom("free", ByteVec(300, 0))}, false},
    };
    for (const auto& c : cases) {
        std::fprintf(stderr, "  case: %s\n", c.name);
        const ByteVec file = make_file(c.parts);
        const auto heads = chunk_heads(file);
        auto saved = write(file, tag_with({{ItemKey::Title, std::string(100, 't')}}));
        CHECK(bool(saved));
        if (!saved) continue;
        CHECK(chunk_heads(*saved) == heads);
        CHECK((saved->size() != file.size()) == c.grows);
        auto title = read_tag(*saved);
        CHECK(bool(title) && title->items.size() == 1 && title->items[0].text == std::string(100, 't'));

        // A small change after that fits the padding: nothing moves.
        auto small = write(*saved, tag_with({{ItemKey::Title, "short"}}));
        CHECK(bool(small) && small->size() == saved->size() && chunk_heads(*small) == heads);
        // Clearing keeps the size and the offsets too, and leaves no item list.
        auto cleared = write(*small, Tag(TagType::Mp4Ilst));
        CHECK(bool(cleared) && cleared->size() == saved->size() && chunk_heads(*cleared) == heads);
        CHECK(bool(cleared) && find(*cleared, "ilst") == std::string::npos && find(*cleared, "hdlr", find(*cleared, "meta")) != std::string::npos);
    }
}

TEST_CASE("mp4 save moves fragment base offsets") {
    // moov, then a fragment whose tfhd names an absolute base offset into the mdat after it.
    const ByteVec ftyp = atom("ftyp", bytes_of("iso5\0\0\0\0"));
    const ByteVec moov = atom("moov", atom("mvex", ByteVec(8, 0)));
    auto moof_with = [](uint64_t base) {
        return atom("moof", atom("traf", atom("tfhd", cat({be32_bytes(0x000001), be32_bytes(1), be64_bytes(base)}))));
    };
    const uint64_t mdat_body = ftyp.size() + moov.size() + moof_with(0).size() + 8;
    const ByteVec moof = moof_with(mdat_body);
    const ByteVec mdat = atom("mdat", bytes_of("fragment payload"));
    const ByteVec file = cat({ftyp, moov, moof, mdat});
    CHECK(find(file, "fragment") == mdat_body);

    auto saved = write(file, tag_with({{ItemKey::Title, "T"}}));
    CHECK(bool(saved));
    if (!saved) return;
    const size_t base_at = find(*saved, "tfhd") + 12;
    CHECK(be64(saved->data() + base_at) == find(*saved, "fragment"));
    CHECK(saved->size() > file.size());
}

TEST_CASE("mp4 save refuses chunk tables larger than their atom") {
    const ByteVec file = make_file({.table_count = 1000});
    MemorySource target(file);
    CHECK(!write_mp4_tag(target, ContainerType::Mp4, tag_with({{ItemKey::Title, "T"}})));
    CHECK(target.take() == file);
}

TEST_CASE("mp4 save puts the item list before a last atom that runs to the end of moov") {
    // moov's last child has size 0; an item list appended after it would be swallowed.
    const ByteVec ftyp = atom("ftyp", bytes_of("M4A \0\0\0\0"));
    const ByteVec mdat = atom("mdat", ByteVec(16, 7));
    const ByteVec open_ended = cat({be32_bytes(0), bytes_of("uuid"), ByteVec(12, 1)});
    const ByteVec file = cat({ftyp, mdat, atom("moov", cat({atom("mvhd", ByteVec(100, 0)), open_ended}))});
    auto saved = write(file, tag_with({{ItemKey::Title, "T"}}));
    CHECK(bool(saved));
    if (!saved) return;
    auto back = read_tag(*saved);
    CHECK(bool(back) && back->items.size() == 1 && back->items[0].text == "T");
    CHECK(find(*saved, open_ended) != std::string::npos);
}

TEST_CASE("mp4 covers read from the file go back with their own data type") {
    // A generic-typed cover of bytes no signature names: refusing it would make the file
    // untaggable, and rewriting it would change it.
    Tag tag = tag_with({{ItemKey::Title, "T"}});
    Picture kept;
    kept.data = {1, 2, 3};
    kept.stored_format = 0;
    tag.pictures = {kept};
    auto written = write(make_file({}), tag);
    CHECK(bool(written));
    auto back = read_tag(*written);
    CHECK(bool(back) && back->pictures.size() == 1);
    CHECK(back->pictures.front().data == kept.data && back->pictures.front().stored_format == 0u);
    auto again = write(*written, *back);
    CHECK(bool(again));
}
