#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "engine_helpers.h"
#include "engine/matroska/ebml.h"

using namespace engine_helpers;
namespace ebml = melotag::engine::ebml;

namespace {

ByteVec el(uint32_t id, const ByteVec& data) { return ebml::element(id, data); }
ByteVec text(uint32_t id, std::string_view t) { return ebml::string_element(id, t); }

struct Shape {
    size_t void_after_seek_head = 0;  // 0: none
    bool tags = true;                 // a level-50 Tag with TITLE before the cluster
    bool unknown_cluster = false;
    ByteVec after_segment;            // bytes after the Segment
    bool unknown_segment = false;
    bool seek_names_tags = false;     // the SeekHead has an entry for the Tags too
    bool seek_names_tracks = false;   // and one for the Tracks
};

// A WebM-shaped file: EBML header, Segment { SeekHead, Void, Info, Tracks, [Tags], Cluster, Cues }.
ByteVec file_of(const Shape& shape, std::vector<size_t>* cluster_at = nullptr) {
    ByteVec head = text(0x4282, "webm");
    ByteVec out = el(0x1A45DFA3, head);
    ByteVec info = ebml::uint_element(0x2AD7B1, 1000000);
    const ByteVec duration = {0x44, 0x89, 0x84, 0x44, 0x7A, 0x00, 0x00};  // 1000.0 as a float: one second
    append(info, duration);
    ByteVec audio = {0xB5, 0x84, 0x47, 0x3B, 0x80, 0x00};  // 48000.0
    append(audio, ebml::uint_element(0x9F, 2));
    ByteVec track = ebml::uint_element(0x83, 2);
    append(track, text(0x86, "A_OPUS"));
    append(track, el(0xE1, audio));
    const ByteVec tracks = el(0x1654AE6B, el(0xAE, track));
    ByteVec simple = text(0x45A3, "TITLE");
    append(simple, text(0x4487, "old"));
    ByteVec tag_body = el(0x63C0, ebml::uint_element(0x68CA, 50));
    append(tag_body, el(0x67C8, simple));
    const ByteVec tags = el(0x1254C367, el(0x7373, tag_body));
    ByteVec cluster = ebml::uint_element(0xE7, 0);
    append(cluster, el(0xA3, ByteVec(300, 0x5A)));

    ByteVec body;
    ByteVec seek = el(0x53AB, {0x15, 0x49, 0xA9, 0x66});
    append(seek, ebml::uint_element(0x53AC, 0));
    ByteVec entries = el(0x4DBB, seek);
    if (shape.seek_names_tracks) {
        ByteVec tracks_seek = el(0x53AB, {0x16, 0x54, 0xAE, 0x6B});
        append(tracks_seek, ebml::uint_element(0x53AC, 0x0040));
        append(entries, el(0x4DBB, tracks_seek));
    }
    if (shape.seek_names_tags) {
        ByteVec tags_seek = el(0x53AB, {0x12, 0x54, 0xC3, 0x67});
        append(tags_seek, ebml::uint_element(0x53AC, 0x0100));
        append(entries, el(0x4DBB, tags_seek));
    }
    append(body, el(0x114D9B74, entries));
    if (shape.void_after_seek_head) {
        ByteVec v = {0xEC};
        ebml::put_size(v, shape.void_after_seek_head - 9, 8);
        v.resize(shape.void_after_seek_head, 0);
        append(body, v);
    }
    append(body, el(0x1549A966, info));
    append(body, tracks);
    if (shape.tags) append(body, tags);
    const size_t segment_data = out.size() + 12;
    if (cluster_at) cluster_at->push_back(segment_data + body.size());
    if (shape.unknown_cluster) {
        ByteVec c = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        append(c, cluster);
        append(body, c);
    } else {
        append(body, el(0x1F43B675, cluster));
        append(body, el(0x1C53BB6B, el(0xBB, ebml::uint_element(0xB3, 0))));
    }
    append(out, ByteVec{0x18, 0x53, 0x80, 0x67});
    ebml::put_size(out, body.size(), 8);
    if (shape.unknown_segment) std::fill(out.end() - 7, out.end(), uint8_t(0xFF));
    append(out, body);
    append(out, shape.after_segment);
    return out;
}

// Where the SeekHead says the Tags are, as an offset in the file, through a second SeekHead
// the first names; 0 when none names them.
size_t tags_seek_position(const ByteVec& file, size_t seek_head_at = 0) {
    auto segment = ebml::header_at(file, size_t(ebml::header_at(file, 0)->end()));
    if (!segment) return 0;
    auto seek_head = ebml::header_at(file, seek_head_at ? seek_head_at : segment->data);
    if (!seek_head || seek_head->id != 0x114D9B74) return 0;
    auto entries = ebml::children(file, seek_head->data, size_t(seek_head->end()));
    for (const auto& entry : entries ? *entries : std::vector<ebml::Element>{}) {
        auto fields = ebml::children(file, entry.data, size_t(entry.end()));
        if (!fields || fields->size() != 2) continue;
        const size_t at = segment->data + size_t(ebml::read_uint(file, (*fields)[1]));
        const uint64_t named = ebml::read_uint(file, (*fields)[0]);
        if (named == 0x1254C367) return at;
        if (named == 0x114D9B74 && !seek_head_at) return tags_seek_position(file, at);
    }
    return 0;
}

Tag title_tag(std::string title) {
    Tag tag(TagType::Matroska);
    tag.items.push_back(role(ItemKey::Title, std::move(title)));
    return tag;
}

std::string title_in(const ByteVec& file) {
    auto result = parse(file);
    return result ? text_of(find(*result, TagType::Matroska), ItemKey::Title) : "<unreadable>";
}

}  // namespace

TEST_CASE("ebml: sizes take the shortest width, or the one asked for, and read back") {
    struct Case {
        uint64_t size;
        size_t width, expected_width;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 1}, {126, 0, 1}, {127, 0, 2}, {16382, 0, 2}, {16383, 0, 3}, {5, 8, 8}, {300, 4, 4}}) {
        ByteVec bytes = {0xEC};
        ebml::put_size(bytes, c.size, c.width);
        CHECK(bytes.size() == 1 + c.expected_width);
        bytes.resize(bytes.size() + size_t(c.size), 0);
        auto e = ebml::header_at(bytes, 0);
        CHECK(e && e->id == 0xEC && e->size == c.size && e->data == 1 + c.expected_width);
    }
    const ByteVec unknown = {0x1F, 0x43, 0xB6, 0x75, 0xFF};
    auto e = ebml::header_at(unknown, 0);
    CHECK(e && e->size == ebml::unknown_size);
    CHECK(ebml::doc_type(file_of({})) == "webm");
}

TEST_CASE("matroska: properties from Info and Tracks; a lone album-level TITLE is the track's") {
    const ParsedFile file = parsed(file_of({}));
    CHECK(file.container == ContainerType::WebM);
    CHECK(file.properties.codec == "Opus" && file.properties.sample_rate == 48000 && file.properties.channels == 2);
    CHECK(file.properties.duration_ms == 1000);
    CHECK(text_of(find(file, TagType::Matroska), ItemKey::Title) == "old");
    CHECK(text_of(find(file, TagType::Matroska), ItemKey::AlbumTitle) == "<none>");
    // Once a track-level Tag exists, the album-level TITLE is the album's.
    auto rewritten = written(file_of({200}), ContainerType::WebM, [] {
        Tag tag(TagType::Matroska);
        tag.items.push_back(role(ItemKey::Title, "track"));
        tag.items.push_back(role(ItemKey::AlbumTitle, "album"));
        return tag;
    }());
    CHECK(bool(rewritten));
    if (!rewritten) return;
    const ParsedFile back = parsed(*rewritten);
    CHECK(text_of(find(back, TagType::Matroska), ItemKey::Title) == "track");
    CHECK(text_of(find(back, TagType::Matroska), ItemKey::AlbumTitle) == "album");
}

TEST_CASE("matroska: tags go into free space or at the end of the Segment, and the cluster never moves") {
    struct Case {
        std::string name;
        Shape shape;
        size_t title_length;
        bool same_size;
    };
    const std::vector<Case> cases = {
        {"fits the Void after the SeekHead", {200}, 10, true},
        {"outgrows every Void: the end", {40}, 3000, false},
        {"old tags outgrown, a little Void: the end", {30}, 10, false},
        {"unknown Segment size: the end, the size stays unknown", {30, true, false, {}, true}, 10, false},
        // With no free space after it, the SeekHead is rewritten in its own bytes.
        {"no Void, a SeekHead that names the tags: the end", {0, true, false, {}, false, true}, 3000, false},
        // A SeekHead that cannot grow names a second one, at the end, which names the tags.
        {"no Void, a SeekHead that names no tags: a second one", {0, false, false, {}, false, false, true}, 10, false},
        {"no Void, old tags the SeekHead does not name: a second one", {0, true, false, {}, false, false, true}, 3000, false},
        // A live recording's cluster runs to the end: the tags go after it.
        {"a Cluster of unknown size: after it", {30, true, true}, 3000, false},
    };
    for (const Case& c : cases) {
        std::vector<size_t> clusters;
        const ByteVec original = file_of(c.shape, &clusters);
        const std::string title(c.title_length, 't');
        auto result = written(original, ContainerType::WebM, title_tag(title));
        CHECK(bool(result));
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", c.name.c_str(), result.error().text.c_str());
            continue;
        }
        CHECK((result->size() == original.size()) == c.same_size);
        CHECK(title_in(*result) == title);
        // The cluster and the cues are where they were, byte for byte.
        // A cluster of unknown size gets the size it has, as the tags now follow it.
        const size_t at = clusters[0], header = 4 + 8, cluster_length = header + 3 + (1 + 2 + 300);
        const size_t kept_from = c.shape.unknown_cluster ? at + header : at;
        CHECK(std::equal(original.begin() + static_cast<std::ptrdiff_t>(kept_from), original.begin() + static_cast<std::ptrdiff_t>(at + cluster_length),
                         result->begin() + static_cast<std::ptrdiff_t>(kept_from)));
        auto cluster = ebml::header_at(*result, at);
        CHECK(cluster && cluster->id == 0x1F43B675 && cluster->size == cluster_length - header);
        auto segment = ebml::header_at(*result, size_t(ebml::header_at(*result, 0)->end()));
        CHECK(segment && (c.shape.unknown_segment ? segment->size == ebml::unknown_size : segment->end() == result->size()));
        // The SeekHead leads to the new Tags.
        const size_t named = tags_seek_position(*result);
        CHECK(named > 0 && named + 4 <= result->size() && be32(result->data() + named) == 0x1254C367);

        // Cleared: no Tags element is left, and the file is no larger than before.
        auto cleared = written(*result, ContainerType::WebM, Tag(TagType::Matroska));
        CHECK(cleared && cleared->size() <= original.size() && parsed(*cleared).tags.empty());
    }
}

TEST_CASE("matroska: files whose tags have no safe place are refused") {
    struct Case {
        std::string name;
        Shape shape;
    };
    const std::vector<Case> cases = {
        {"bytes after the Segment and no free space", {0, false, false, ByteVec(16, 0)}},
        // Its only entry is shorter than one naming a second SeekHead at the end would be.
        {"a SeekHead too small to name a second one", {0, false}},
    };
    for (const Case& c : cases) {
        const ByteVec original = file_of(c.shape);
        auto result = written(original, ContainerType::WebM, title_tag(std::string(100, 'x')));
        CHECK(!result);
        if (!result) CHECK(result.error().text.rfind("Matroska: ", 0) == 0);
    }
}

namespace {

// Counts the 4 KiB blocks that reads touch: what a read costs a file in the blocks the
// system reads for it, however small each read is.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(ByteView bytes) : inner_(bytes) {}
    uint64_t size() const override { return inner_.size(); }
    Status read(uint64_t offset, std::span<uint8_t> out) override {
        if (!out.empty())
            for (uint64_t block = offset / 4096; block <= (offset + out.size() - 1) / 4096; ++block) blocks_.insert(block);
        return inner_.read(offset, out);
    }
    uint64_t bytes_touched() const { return blocks_.size() * 4096; }

private:
    MemorySource inner_;
    std::set<uint64_t> blocks_;
};

constexpr size_t cluster_count = 400, block_size = 8000;

// Segment { [SeekHead], Info, Tracks, [Tags], 400 clusters of 8 kB, [Cues], [Tags] }; the
// SeekHead names Info, Tracks and, when asked, the Tags, and the Cues where there are.
ByteVec clustered_file(bool seek_head, bool tags_after, bool seek_names_tags, bool cues, uint64_t* cluster_bytes) {
    ByteVec info = ebml::uint_element(0x2AD7B1, 1000000);
    append(info, ByteVec{0x44, 0x89, 0x84, 0x46, 0x9C, 0x40, 0x00});  // 20000.0: twenty seconds
    ByteVec audio = {0xB5, 0x84, 0x47, 0x3B, 0x80, 0x00};
    ByteVec track = ebml::uint_element(0x83, 2);
    append(track, text(0x86, "A_OPUS"));
    append(track, el(0xE1, audio));
    const ByteVec elements[] = {el(0x1549A966, info), el(0x1654AE6B, el(0xAE, track))};
    ByteVec simple = text(0x45A3, "TITLE");
    append(simple, text(0x4487, "t"));
    ByteVec tag_body = el(0x63C0, ebml::uint_element(0x68CA, 50));
    append(tag_body, el(0x67C8, simple));
    const ByteVec tags = el(0x1254C367, el(0x7373, tag_body));
    ByteVec clusters;
    for (size_t i = 0; i < cluster_count; ++i) {
        ByteVec cluster = ebml::uint_element(0xE7, i * 50);
        append(cluster, el(0xA3, ByteVec(block_size, uint8_t(i))));
        append(clusters, el(0x1F43B675, cluster));
    }
    *cluster_bytes = clusters.size();

    auto entry = [](uint32_t id, uint64_t position) {
        ByteVec id_bytes;
        ebml::put_id(id_bytes, id);
        ByteVec body = el(0x53AB, id_bytes);
        append(body, el(0x53AC, be64_bytes(position)));
        return el(0x4DBB, body);
    };
    const size_t head_size = seek_head ? el(0x114D9B74, ByteVec((2 + seek_names_tags + cues) * entry(0x1254C367, 0).size())).size() : 0;
    ByteVec body, entries;
    for (const ByteVec& e : elements) {
        append(entries, entry(be32(e.data()), head_size + body.size()));
        append(body, e);
    }
    if (!tags_after) append(body, tags);
    append(body, clusters);
    if (cues) {
        append(entries, entry(0x1C53BB6B, head_size + body.size()));
        append(body, el(0x1C53BB6B, el(0xBB, ebml::uint_element(0xB3, 0))));
    }
    if (seek_names_tags) append(entries, entry(0x1254C367, head_size + body.size() - (tags_after ? 0 : clusters.size() + tags.size())));
    if (tags_after) append(body, tags);
    ByteVec out = el(0x1A45DFA3, text(0x4282, "webm"));
    append(out, el(0x18538067, seek_head ? cat({el(0x114D9B74, entries), body}) : body));
    return out;
}

}  // namespace

TEST_CASE("matroska: a read stops at the first Cluster, unless a SeekHead names an element beyond it") {
    struct Case {
        std::string name;
        bool seek_head, tags_after, named, cues;
        std::string title;
        uint64_t most_bytes;  // 0: the clusters are walked
    };
    const std::vector<Case> cases = {
        {"Tags before the clusters", true, false, false, false, "t", 16 * 1024},
        {"Tags after the clusters, named by the SeekHead", true, true, true, false, "t", 16 * 1024},
        // As other readers: what the SeekHead does not name beyond the clusters is not looked for,
        {"Tags after the clusters, not named", true, true, false, false, "<no tag>", 16 * 1024},
        // except what follows an element it names there.
        {"Tags after the Cues the SeekHead names", true, true, false, true, "t", 16 * 1024},
        {"no SeekHead: the clusters are walked to the Tags", false, true, false, false, "t", 0},
    };
    for (const Case& c : cases) {
        std::printf("  case: %s\n", c.name.c_str());
        uint64_t cluster_bytes = 0;
        const ByteVec file = clustered_file(c.seek_head, c.tags_after, c.named, c.cues, &cluster_bytes);
        CountingSource source(file);
        auto parsed = parse_matroska(source, ContainerType::WebM);
        CHECK(bool(parsed));
        if (!parsed) continue;
        CHECK(text_of(find(*parsed, TagType::Matroska), ItemKey::Title) == c.title);
        CHECK(parsed->properties.duration_ms == 20000);
        // The bitrate counts the clusters' bytes, walked or not (with an element after them
        // that no SeekHead names, that element's bytes too).
        const double expected_bitrate = double(cluster_bytes) * 8 / 20;
        CHECK(std::abs(double(parsed->properties.bitrate) - expected_bitrate) <= expected_bitrate / 1000);
        if (c.most_bytes) CHECK(source.bytes_touched() <= c.most_bytes);
        else CHECK(source.bytes_touched() > cluster_bytes / 2);
    }
}
