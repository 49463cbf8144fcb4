// Matroska and WebM: an EBML header, then a Segment of top-level elements. The tag is the
// Segment's Tags element (one Tag per target level: 50 for the album, 30 for the track)
// and the covers are attachments named "cover.*". A write never moves the clusters, so
// the Cues and every position into the audio stay true: the new Tags and Attachments go
// into free space (Void elements, or where the old ones stood, which turn into Void) or
// at the end of the Segment, whose size is then fixed, and the SeekHead is rebuilt with
// their positions (when it cannot grow, it names a second SeekHead that names them). Only
// a file with nothing that points into its clusters (no SeekHead, no Cues: a browser's
// recording) gets a SeekHead before them. A file where none of that is possible is refused
// and left as it was. Chapters, when a write sets them, are placed as the tags are. A read
// walks the Segment up to the first Cluster and goes on only where a SeekHead says (clusters.cpp looks inside clusters where a read or write must).
// This folder, matroska/, holds EBML and Matroska; it uses core/ alone.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "engine/core/chapter_limits.h"
#include "engine/core/container.h"
#include "engine/core/role_keys.h"
#include "chapters.h"
#include "clusters.h"
#include "ebml.h"

namespace melotag::engine {

namespace {

namespace id {
constexpr uint32_t segment = 0x18538067, seek_head = 0x114D9B74, seek = 0x4DBB, seek_id = 0x53AB, seek_position = 0x53AC;
constexpr uint32_t info = 0x1549A966, timecode_scale = 0x2AD7B1, duration = 0x4489;
constexpr uint32_t tracks = 0x1654AE6B, track_entry = 0xAE, track_type = 0x83, codec_id = 0x86, audio = 0xE1;
constexpr uint32_t track_number = 0xD7, default_duration = 0x23E383;
constexpr uint32_t sampling_frequency = 0xB5, channels = 0x9F, bit_depth = 0x6264;
constexpr uint32_t tags = 0x1254C367, tag = 0x7373, targets = 0x63C0, target_type_value = 0x68CA;
constexpr uint32_t simple_tag = 0x67C8, tag_name = 0x45A3, tag_language = 0x447A, tag_language_bcp47 = 0x447B;
constexpr uint32_t tag_default = 0x4484, tag_string = 0x4487;
constexpr uint32_t attachments = 0x1941A469, attached_file = 0x61A7, file_description = 0x467E, file_name = 0x466E;
constexpr uint32_t file_mime_type = 0x4660, file_data = 0x465C, file_uid = 0x46AE;
constexpr uint32_t cluster = 0x1F43B675, cues = 0x1C53BB6B, void_element = 0xEC, crc32 = 0xBF;
}  // namespace id

constexpr uint64_t default_level = 50, track_level = 30;
constexpr size_t max_top_level = 1 << 20;  // bounds what a hostile file can make us walk
constexpr uint64_t max_read = uint64_t(1) << 31;

// The item flags: the Tag's target level, and whether the item's bytes are the file's own
// (a SimpleTag with more than a name and a text, or a whole Tag aimed at a track, an
// edition, a chapter or an attachment), written back as they are.
constexpr uint32_t level_mask = 0xFF, raw_simple_tag = 0x100, raw_tag = 0x200;

std::string prefix() { return "Matroska: "; }
Error malformed(std::string_view what) { return parse_error(prefix() + std::string(what)); }
Error refused(std::string_view what) { return write_error(prefix() + std::string(what)); }

// The role's level and name: the table's "30:TITLE" form.
struct Place {
    uint64_t level = 0;
    std::string_view name;
};
Place place_of(std::string_view key) {
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos) return {};
    uint64_t level = 0;
    for (char c : key.substr(0, colon)) {
        if (c < '0' || c > '9' || level > 1000) return {};
        level = level * 10 + uint64_t(c - '0');
    }
    return {level, key.substr(colon + 1)};
}

ItemKey role_for(uint64_t level, std::string_view name) {
    for (const auto& row : role_keys) {
        const Place p = place_of(row.matroska);
        if (p.level == level && p.name == name) return row.role;
    }
    return ItemKey::Other;
}

struct TopLevel {
    uint32_t id = 0;
    uint64_t offset = 0, data = 0, end = 0;
};

struct Layout {
    uint64_t segment_offset = 0;  // of the Segment's ID
    uint64_t size_field = 0;      // where its size is
    size_t size_width = 0;
    bool unknown_size = false;
    uint64_t data = 0;            // positions in the Segment count from here
    uint64_t end = 0;             // of the Segment's data
    bool complete = false;        // every top-level element was walked to the end
    std::vector<TopLevel> elements;  // clusters left out: only their span matters
    uint64_t cluster_bytes = 0;
    std::optional<uint64_t> first_cluster;  // where the clusters start,
    uint64_t clusters_end = 0;              // and where the last one ends
    std::vector<OpenCluster> open_clusters;  // of unknown size, when walked for writing
};

enum class Walk {
    to_first_cluster,  // a read, which goes on through the SeekHeads
    reading,           // a live recording's last cluster is searched back from the end
    writing,           // its clusters are walked, so that their sizes can be set
};

// Walks the Segment's top-level elements from `at`. A Cluster of unknown size (a live
// recording) runs on to the end of the last cluster, where an element that no cluster
// holds begins; where that cannot be found, the walk ends there, incomplete.
Status walk_from(ByteSource& source, Layout& layout, uint64_t at, Walk how) {
    while (at < layout.end) {
        if (layout.elements.size() == max_top_level) return malformed("too many elements");
        auto bytes = source.read_vec(at, std::min<uint64_t>(12, layout.end - at));
        if (!bytes) return bytes.error();
        auto e = ebml::header_at(*bytes, 0);
        if (!e) return malformed("an element cut short");
        const uint64_t data = at + e->data;
        if (e->id == id::cluster && !layout.first_cluster) layout.first_cluster = at;
        if (e->id == id::cluster && how == Walk::to_first_cluster) return ok();
        uint64_t end = 0;
        if (e->size == ebml::unknown_size) {
            if (e->id != id::cluster) return malformed("an element of unknown size");
            std::optional<uint64_t> clusters_end;
            if (how == Walk::writing) {
                auto run = walk_clusters(source, at, layout.end);
                if (!run) return run.error();
                if (*run) clusters_end = (*run)->end, layout.open_clusters = std::move((*run)->open);
            } else {
                auto last = find_last_cluster(source, at, layout.end, 0);
                if (!last) return last.error();
                if (*last) clusters_end = (*last)->end;
            }
            if (!clusters_end) {
                layout.cluster_bytes += layout.end - at;
                layout.clusters_end = layout.end;
                return ok();
            }
            end = *clusters_end;
        } else {
            if (e->size > layout.end - data) return malformed("an element runs past the Segment");
            end = data + e->size;
        }
        if (e->id == id::cluster) {
            layout.cluster_bytes += end - at;
            layout.clusters_end = end;
        }
        // Runs of clusters are kept as one entry: only where they stand matters.
        if (e->id == id::cluster && !layout.elements.empty() && layout.elements.back().id == id::cluster)
            layout.elements.back().end = end;
        else
            layout.elements.push_back({e->id, at, data, end});
        at = end;
    }
    layout.complete = true;
    return ok();
}

Result<Layout> walk(ByteSource& source, Walk how) {
    auto lead = source.read_vec(0, std::min<uint64_t>(source.size(), 4096));
    if (!lead) return lead.error();
    auto head = ebml::header_at(*lead, 0);
    if (!head || head->id != ebml::header_id || head->size == ebml::unknown_size || head->end() > lead->size())
        return malformed("no EBML header");
    auto segment = ebml::header_at(*lead, size_t(head->end()));
    if (!segment || segment->id != id::segment) return malformed("no Segment");
    Layout layout;
    layout.segment_offset = segment->offset;
    layout.size_field = segment->offset + 4;
    layout.size_width = segment->data - layout.size_field;
    layout.data = segment->data;
    layout.unknown_size = segment->size == ebml::unknown_size;
    if (!layout.unknown_size && segment->size > source.size() - segment->data) return malformed("the Segment runs past the end of the file");
    layout.end = layout.unknown_size ? source.size() : segment->end();
    if (auto walked = walk_from(source, layout, layout.data, how); !walked) return walked.error();
    return layout;
}

Result<ByteVec> element_bytes(ByteSource& source, const TopLevel& e) {
    if (e.end - e.offset > max_read) return malformed("an element too large to read");
    return source.read_vec(e.offset, e.end - e.offset);
}

std::optional<std::vector<ebml::Element>> inner(ByteView bytes, const ebml::Element& e) {
    return ebml::children(bytes, e.data, size_t(e.end()));
}

const ebml::Element* first(const std::vector<ebml::Element>& list, uint32_t which) {
    for (const auto& e : list)
        if (e.id == which) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------------
// Reading.

// A read walks the Segment up to the first Cluster, then takes what the SeekHeads name
// beyond it (the Tags and Attachments muxers put after the clusters, further SeekHeads),
// so the clusters are not walked; a file with no SeekHead at all is walked on instead.
Status find_beyond_clusters(ByteSource& source, Layout& layout) {
    if (!layout.first_cluster || layout.complete) return ok();
    std::vector<TopLevel> heads;
    for (const TopLevel& e : layout.elements)
        if (e.id == id::seek_head) heads.push_back(e);
    if (heads.empty()) return walk_from(source, layout, *layout.first_cluster, Walk::reading);
    const uint64_t first_cluster = *layout.first_cluster;
    uint64_t clusters_end = layout.end;
    constexpr size_t max_seek_heads = 16;
    for (size_t h = 0; h < heads.size() && h < max_seek_heads; ++h) {
        auto bytes = element_bytes(source, heads[h]);
        if (!bytes) return bytes.error();
        auto top = ebml::header_at(*bytes, 0);
        auto entries = top ? inner(*bytes, *top) : std::nullopt;
        if (!entries) continue;  // a damaged SeekHead names nothing
        for (const auto& entry : *entries) {
            auto fields = entry.id == id::seek ? inner(*bytes, entry) : std::nullopt;
            const auto* which = fields ? first(*fields, id::seek_id) : nullptr;
            const auto* position = fields ? first(*fields, id::seek_position) : nullptr;
            if (!which || !position) continue;
            const uint64_t target = ebml::read_uint(*bytes, *which), offset = ebml::read_uint(*bytes, *position);
            if (target == id::cluster || offset >= layout.end - layout.data || layout.data + offset < first_cluster) continue;
            const uint64_t at = layout.data + offset;
            const auto known = [&](const TopLevel& e) { return e.offset == at; };
            if (std::any_of(layout.elements.begin(), layout.elements.end(), known)) continue;
            auto header = source.read_vec(at, std::min<uint64_t>(12, layout.end - at));
            if (!header) return header.error();
            // An entry that no longer leads to its element is passed over, as other readers do.
            auto e = ebml::header_at(*header, 0);
            if (!e || e->id != target || e->size == ebml::unknown_size || e->size > layout.end - at - e->data) continue;
            const TopLevel named{e->id, at, at + e->data, at + e->data + e->size};
            layout.elements.push_back(named);
            if (named.id == id::seek_head) heads.push_back(named);
            clusters_end = std::min(clusters_end, at);
        }
    }
    // What follows the nearest of them up to the next Cluster is read too, named or not, as
    // a walk over the clusters would find it (Tags after the Cues that a SeekHead names).
    for (uint64_t at = clusters_end; at < layout.end && layout.elements.size() < max_top_level;) {
        auto header = source.read_vec(at, std::min<uint64_t>(12, layout.end - at));
        if (!header) return header.error();
        auto e = ebml::header_at(*header, 0);
        if (!e || e->id == id::cluster || e->size == ebml::unknown_size || e->size > layout.end - at - e->data) break;
        const uint64_t end = at + e->data + e->size;
        const auto known = [&](const TopLevel& t) { return t.offset == at; };
        if (std::none_of(layout.elements.begin(), layout.elements.end(), known)) layout.elements.push_back({e->id, at, at + e->data, end});
        at = end;
    }
    layout.clusters_end = clusters_end;
    layout.cluster_bytes = clusters_end - first_cluster;
    return ok();
}

struct ReadTag {
    uint64_t level = default_level;
    bool global = true;  // aimed at no particular track, edition, chapter or attachment
    std::vector<Item> items;
};

Result<std::vector<ReadTag>> read_tags(ByteView bytes) {
    auto top = ebml::header_at(bytes, 0);
    auto list = top ? inner(bytes, *top) : std::nullopt;
    if (!list) return malformed("Tags cut short");
    std::vector<ReadTag> out;
    for (const auto& t : *list) {
        if (t.id != id::tag) continue;
        auto parts = inner(bytes, t);
        if (!parts) return malformed("a Tag cut short");
        ReadTag read;
        if (const auto* targets = first(*parts, id::targets)) {
            auto inside = inner(bytes, *targets);
            if (!inside) return malformed("Targets cut short");
            for (const auto& e : *inside) {
                if (e.id == id::target_type_value) read.level = ebml::read_uint(bytes, e);
                else if (e.id != 0x63CA) read.global = false;  // a UID: aimed at one thing
            }
        }
        if (!read.global || read.level > level_mask) {
            Item whole = make_binary_item("", ByteVec(bytes.begin() + t.offset, bytes.begin() + size_t(t.end())), raw_tag);
            read.items.push_back(std::move(whole));
            out.push_back(std::move(read));
            continue;
        }
        for (const auto& s : *parts) {
            if (s.id != id::simple_tag) continue;
            auto fields = inner(bytes, s);
            if (!fields) return malformed("a SimpleTag cut short");
            const auto* name = first(*fields, id::tag_name);
            const auto* text = first(*fields, id::tag_string);
            bool plain = name && text;
            for (const auto& f : *fields) {
                const bool default_language = f.id == id::tag_language && (ebml::read_string(bytes, f) == "und");
                if (f.id != id::tag_name && f.id != id::tag_string && !default_language) plain = false;
            }
            // The key names the level too ("30:TITLE"), as the tag's items are told apart by it.
            Item item = make_text_item(ItemKey::Other, std::to_string(read.level) + ":" + (name ? ebml::read_string(bytes, *name) : ""),
                                       text ? ebml::read_string(bytes, *text) : "", uint32_t(read.level));
            if (!plain) {
                item.flags |= raw_simple_tag;
                item.binary.assign(bytes.begin() + s.offset, bytes.begin() + size_t(s.end()));
            }
            read.items.push_back(std::move(item));
        }
        out.push_back(std::move(read));
    }
    return out;
}

// The roles of the items read: by level and name, except that when the file has no Tag
// below the album level its album-level TITLE and ARTIST stand for the track, as in the
// files that tools write with their global tags only.
void assign_roles(std::vector<ReadTag>& tags) {
    const bool track_tags = std::any_of(tags.begin(), tags.end(), [](const ReadTag& t) { return t.global && t.level < default_level; });
    for (ReadTag& t : tags) {
        for (Item& item : t.items) {
            if (item.flags & raw_tag) continue;
            const std::string_view name = place_of(item.native_key).name;
            ItemKey role = role_for(t.level, name);
            if (!track_tags && t.level == default_level && (name == "TITLE" || name == "ARTIST"))
                role = name == "TITLE" ? ItemKey::Title : ItemKey::TrackArtist;
            // Names the table holds at one level only are read at any level.
            if (role == ItemKey::Other) {
                for (const auto& row : role_keys) {
                    const Place p = place_of(row.matroska);
                    const auto same_name = [&](const auto& other) { return place_of(other.matroska).name == p.name; };
                    if (p.name == name && std::count_if(role_keys.begin(), role_keys.end(), same_name) == 1) role = row.role;
                }
            }
            item.key = role;
        }
    }
}

bool is_cover_name(std::string_view name, bool& front) {
    std::string lower(name);
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view stem = std::string_view(lower).substr(0, dot), ext = std::string_view(lower).substr(dot + 1);
    if (ext != "jpg" && ext != "jpeg" && ext != "png") return false;
    front = stem == "cover";
    return stem.rfind("cover", 0) == 0;
}

struct ReadAttachments {
    std::vector<Picture> pictures;
    std::vector<ByteVec> others;  // attached files that are no covers, as they are
};

Result<ReadAttachments> read_attachments(ByteView bytes) {
    auto top = ebml::header_at(bytes, 0);
    auto list = top ? inner(bytes, *top) : std::nullopt;
    if (!list) return malformed("Attachments cut short");
    ReadAttachments out;
    for (const auto& file : *list) {
        if (file.id != id::attached_file) continue;
        auto fields = inner(bytes, file);
        if (!fields) return malformed("an AttachedFile cut short");
        const auto* name = first(*fields, id::file_name);
        const auto* data = first(*fields, id::file_data);
        bool front = false;
        if (name && data && is_cover_name(ebml::read_string(bytes, *name), front)) {
            Picture picture;
            picture.type = front ? 3 : 0;
            if (const auto* mime = first(*fields, id::file_mime_type)) picture.mime = ebml::read_string(bytes, *mime);
            if (const auto* description = first(*fields, id::file_description)) picture.description = ebml::read_string(bytes, *description);
            picture.data.assign(bytes.begin() + data->data, bytes.begin() + size_t(data->end()));
            out.pictures.push_back(std::move(picture));
        } else {
            out.others.emplace_back(bytes.begin() + file.offset, bytes.begin() + size_t(file.end()));
        }
    }
    return out;
}

std::string codec_name(std::string_view codec_id) {
    struct Name {
        std::string_view prefix, name;
    };
    constexpr std::array<Name, 11> names = {{
        {"A_OPUS", "Opus"}, {"A_VORBIS", "Vorbis"}, {"A_AAC", "AAC"}, {"A_FLAC", "FLAC"}, {"A_MPEG/L3", "MP3"},
        {"A_MPEG/L2", "MP2"}, {"A_PCM/FLOAT", "IEEE float"}, {"A_PCM", "PCM"}, {"A_ALAC", "ALAC"}, {"A_AC3", "AC-3"},
        {"A_EAC3", "E-AC-3"},
    }};
    for (const Name& n : names)
        if (codec_id.substr(0, n.prefix.size()) == n.prefix) return std::string(n.name);
    return {};
}

Result<AudioProperties> read_properties(ByteSource& source, const Layout& layout) {
    AudioProperties properties;
    uint64_t scale = 1000000, track_number = 0, default_duration = 0;
    for (const TopLevel& e : layout.elements) {
        if (e.id != id::info && e.id != id::tracks) continue;
        auto bytes = element_bytes(source, e);
        if (!bytes) return bytes.error();
        auto top = ebml::header_at(*bytes, 0);
        auto list = top ? inner(*bytes, *top) : std::nullopt;
        if (!list) return malformed("Info or Tracks cut short");
        if (e.id == id::info) {
            if (const auto* s = first(*list, id::timecode_scale)) scale = ebml::read_uint(*bytes, *s);
            if (const auto* d = first(*list, id::duration)) {
                const double seconds = ebml::read_float(*bytes, *d) * double(scale) / 1e9;
                if (seconds > 0 && seconds < 1e10) {
                    properties.duration_seconds = seconds;
                    properties.duration_ms = uint64_t(seconds * 1000 + 0.5);
                }
            }
            continue;
        }
        for (const auto& track : *list) {
            if (track.id != id::track_entry) continue;
            auto fields = inner(*bytes, track);
            if (!fields) return malformed("a TrackEntry cut short");
            const auto* type = first(*fields, id::track_type);
            if (!type || ebml::read_uint(*bytes, *type) != 2) continue;
            if (const auto* number = first(*fields, id::track_number)) track_number = ebml::read_uint(*bytes, *number);
            if (const auto* frame = first(*fields, id::default_duration)) default_duration = ebml::read_uint(*bytes, *frame);
            if (const auto* codec = first(*fields, id::codec_id)) properties.codec = codec_name(ebml::read_string(*bytes, *codec));
            if (!properties.codec.empty()) {
                const std::string& c = properties.codec;
                properties.lossless = c == "FLAC" || c == "PCM" || c == "IEEE float" || c == "ALAC";
            }
            // The defaults where the track leaves them out.
            properties.channels = 1;
            properties.sample_rate = 8000;
            if (const auto* a = first(*fields, id::audio)) {
                auto settings = inner(*bytes, *a);
                if (!settings) return malformed("Audio cut short");
                if (const auto* f = first(*settings, id::sampling_frequency)) {
                    const double rate = ebml::read_float(*bytes, *f);
                    if (rate > 0 && rate < 1e7) properties.sample_rate = uint32_t(rate + 0.5);
                }
                if (const auto* ch = first(*settings, id::channels)) properties.channels = uint8_t(std::min<uint64_t>(ebml::read_uint(*bytes, *ch), 255));
                if (const auto* bits = first(*settings, id::bit_depth); bits && properties.lossless == true)
                    properties.bits_per_sample = uint8_t(std::min<uint64_t>(ebml::read_uint(*bytes, *bits), 255));
            }
            break;
        }
    }
    // A live recording stores no duration: the end of its last block gives it.
    if (properties.duration_seconds == 0 && track_number && layout.first_cluster) {
        auto last = find_last_cluster(source, *layout.first_cluster, layout.clusters_end, track_number);
        if (!last) return last.error();
        if (*last && (*last)->last_block_start) {
            const LastCluster& c = **last;
            const double last_frame = c.duration_stored || !default_duration ? double(c.last_block_duration) * double(scale) : double(default_duration);
            const double seconds = (double(*c.last_block_start) * double(scale) + last_frame - double(c.last_block_discard_ns)) / 1e9;
            if (seconds > 0 && seconds < 1e10) {
                properties.duration_seconds = seconds;
                properties.duration_ms = uint64_t(seconds * 1000 + 0.5);
                properties.duration_estimated = true;
            }
        }
    }
    if (properties.duration_seconds > 0 && properties.sample_rate)
        properties.sample_count = uint64_t(properties.duration_seconds * properties.sample_rate + 0.5);
    if (properties.duration_seconds > 0 && layout.cluster_bytes)
        properties.bitrate = uint32_t(std::min<double>(double(layout.cluster_bytes) * 8 / properties.duration_seconds, UINT32_MAX));
    return properties;
}

// ---------------------------------------------------------------------------------
// Writing.

// A Void element of exactly `length` bytes (at least 2).
ByteVec void_of(uint64_t length) {
    ByteVec out{uint8_t(id::void_element)};
    const size_t width = length - 1 <= 127 ? 1 : 8;
    ebml::put_size(out, length - 1 - width, width);
    out.resize(size_t(length), 0);
    return out;
}

ByteVec simple_tag(const Item& item, std::string_view name) {
    if (item.flags & raw_simple_tag && !item.binary.empty()) return item.binary;
    ByteVec body = ebml::string_element(id::tag_name, name);
    append(body, ebml::string_element(id::tag_string, item.kind == ValueKind::Binary ? to_string(item.binary) : item.text));
    return ebml::element(id::simple_tag, body);
}

// One Tag per level, in the order the levels first appear, then the Tags aimed at one
// track or edition, as they were.
ByteVec render_tags(const Tag& tag) {
    struct Level {
        uint64_t level;
        ByteVec simple_tags;
    };
    std::vector<Level> levels;
    std::vector<ByteVec> raw;
    auto level_for = [&](uint64_t level) -> ByteVec& {
        for (Level& l : levels)
            if (l.level == level) return l.simple_tags;
        return levels.emplace_back(Level{level, {}}).simple_tags;
    };
    for (const Item* item = tag.items.data(); item != tag.items.data() + tag.items.size(); ++item) {
        if (item->flags & raw_tag) {
            raw.push_back(item->binary);
            continue;
        }
        Item rendered = *item;
        // The level and name from the key ("30:TITLE"); a key without a level is the album's.
        Place p = place_of(item->native_key);
        if (!p.level) p = {default_level, item->native_key};
        if (item->key != ItemKey::Other) {
            // A role goes where the table puts it, wherever it was read.
            const Place own = place_of(native_key_for(item->key, TagType::Matroska));
            if (!own.level) continue;
            if (own.level != p.level || own.name != p.name) rendered.flags &= ~raw_simple_tag;
            p = own;
        }
        append(level_for(p.level), simple_tag(rendered, p.name));
    }
    ByteVec body;
    for (const Level& l : levels) {
        ByteVec tag_body = ebml::element(id::targets, ebml::uint_element(id::target_type_value, l.level));
        append(tag_body, l.simple_tags);
        append(body, ebml::element(id::tag, tag_body));
    }
    for (const ByteVec& r : raw) append(body, r);
    if (body.empty()) return {};
    return ebml::element(id::tags, body);
}

uint64_t fnv(ByteView bytes, uint64_t seed) {
    uint64_t h = 1469598103934665603ull ^ seed;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h ? h : 1;
}

ByteVec render_attachments(const Tag& tag, const std::vector<ByteVec>& others) {
    ByteVec body;
    for (const ByteVec& other : others) append(body, other);
    bool front_named = false;
    for (size_t i = 0; i < tag.pictures.size(); ++i) {
        const Picture& p = tag.pictures[i];
        const bool png = p.mime == "image/png" || (p.data.size() >= 4 && p.data[0] == 0x89 && p.data[1] == 'P');
        std::string name = p.type == 3 && !front_named ? "cover" : "cover_" + std::to_string(i + 1);
        if (p.type == 3) front_named = true;
        name += png ? ".png" : ".jpg";
        ByteVec file;
        if (!p.description.empty()) append(file, ebml::string_element(id::file_description, p.description));
        append(file, ebml::string_element(id::file_name, name));
        append(file, ebml::string_element(id::file_mime_type, p.mime.empty() ? (png ? "image/png" : "image/jpeg") : p.mime));
        append(file, ebml::element(id::file_data, p.data));
        append(file, ebml::uint_element(id::file_uid, fnv(p.data, i)));
        append(body, ebml::element(id::attached_file, file));
    }
    if (body.empty()) return {};
    return ebml::element(id::attachments, body);
}

// Free space: a run of Void, Tags and Attachments elements between the ones that stay.
struct Slot {
    uint64_t start = 0, length = 0;
    bool at_end = false;  // ends the Segment, which ends the file: it may grow or shrink
    bool held_tags = false;
};

// A Seek entry with a position of fixed width, so that its size does not depend on where
// it points.
ByteVec seek_entry(uint32_t target, uint64_t position, size_t width) {
    ByteVec target_id;
    ebml::put_id(target_id, target);
    ByteVec body = ebml::element(id::seek_id, target_id);
    ByteVec pos;
    for (size_t i = 0; i < width; ++i) pos.push_back(uint8_t(position >> (8 * (width - 1 - i))));
    append(body, ebml::element(id::seek_position, pos));
    return ebml::element(id::seek, body);
}

// A file with neither a SeekHead nor Cues (a browser's recording) has nothing that points
// into its clusters: a SeekHead naming what stands before them, with room to grow, goes in
// at the start of the Segment, so that readers that seek find the tags after the clusters.
Status insert_seek_head(ByteTarget& target, const Layout& layout) {
    constexpr size_t position_width = 8, room = 80;
    std::vector<const TopLevel*> named;
    for (const TopLevel& e : layout.elements)
        if (e.id != id::void_element && e.id != id::cluster && e.id != id::tags && e.id != id::attachments) named.push_back(&e);
    // Fixed-width positions: the SeekHead's size does not depend on them.
    auto seek_head = [&](uint64_t shift) {
        ByteVec body;
        for (const TopLevel* e : named) append(body, seek_entry(e->id, e->offset + shift - layout.data, position_width));
        return ebml::element(id::seek_head, body);
    };
    const uint64_t inserted = seek_head(0).size() + room;
    ByteVec bytes = seek_head(inserted);
    append(bytes, void_of(room));
    if (!layout.unknown_size) {
        const uint64_t size = layout.end - layout.data + bytes.size();
        if (layout.size_width < 8 && size >= (uint64_t(1) << (7 * layout.size_width)) - 1)
            return refused("the Segment's size field is too short for its new size");
        ByteVec field;
        ebml::put_size(field, size, layout.size_width);
        if (auto s = target.overwrite(layout.size_field, field); !s) return s;
    }
    return target.replace(layout.data, 0, bytes);
}

size_t shortest_width(uint64_t position) {
    size_t width = 1;
    while (width < 8 && position >> (8 * width)) ++width;
    return width;
}

// A SeekHead of `body` that fills `room` exactly: with a size field of the width that does,
// else the shortest and a Void after it; empty when it cannot.
ByteVec seek_head_filling(ByteView body, uint64_t room) {
    for (size_t width = 1; width <= 8; ++width) {
        const bool holds = width == 8 || body.size() < (uint64_t(1) << (7 * width)) - 1;
        if (holds && 4 + width + body.size() == room) return ebml::element(id::seek_head, body, width);
    }
    ByteVec bytes = ebml::element(id::seek_head, body);
    if (bytes.size() + 2 > room) return {};
    append(bytes, void_of(room - bytes.size()));
    return bytes;
}

struct SeekHeadPlan {
    std::vector<ByteVec> kept;  // entries for other elements, as they are
    bool pointed_at_tags = false;
};

Status write_matroska(ByteTarget& target, ContainerType type, const Tag& tag) {
    auto walked = walk(target, Walk::writing);
    if (!walked) return write_error(walked.error().text);
    Layout& layout = *walked;

    // The covers and the other attachments of the file as it is.
    std::vector<ByteVec> other_files;
    const TopLevel* seek_head = nullptr;
    for (const TopLevel& e : layout.elements) {
        if (e.id == id::attachments) {
            auto bytes = element_bytes(target, e);
            if (!bytes) return bytes.error();
            auto read = read_attachments(*bytes);
            if (!read) return write_error(read.error().text);
            for (ByteVec& other : read->others) other_files.push_back(std::move(other));
        }
        if (e.id == id::seek_head && !seek_head) seek_head = &e;
    }
    const ByteVec tags_bytes = render_tags(tag);
    const ByteVec attachments_bytes = render_attachments(tag, other_files);
    // Chapters are placed with the tags only when the write sets them; else they stay. WebM
    // keeps the chapter elements players need, and no hidden flag.
    const bool new_chapters = tag.chapters.has_value(), webm = type == ContainerType::WebM;
    if (auto field = new_chapters ? unstorable_chapter_field(tag.chapters->chapters, !webm) : std::nullopt)
        return refused(*field);
    const ByteVec chapters_bytes = new_chapters ? matroska::render_chapters(tag.chapters->chapters, webm) : ByteVec();
    const auto placed = [&](uint64_t element) {
        return element == id::tags || element == id::attachments || (new_chapters && element == matroska::chapters_id);
    };
    // Past a Cluster of unknown size there is no telling where old tags or free space are.
    if (!layout.complete) return refused("a Cluster of unknown size (a live recording): the tags' place cannot be found");
    const bool cues = std::any_of(layout.elements.begin(), layout.elements.end(), [](const TopLevel& e) { return e.id == id::cues; });
    if (!seek_head && !cues && layout.first_cluster && (tags_bytes.size() || attachments_bytes.size() || chapters_bytes.size())) {
        if (auto inserted = insert_seek_head(target, layout); !inserted) return inserted;
        return write_matroska(target, type, tag);
    }

    // The SeekHead's entries for everything but the tag's elements stay.
    // A second SeekHead that the first names is read with it, and is free space itself: it is
    // made anew where it is needed.
    SeekHeadPlan seeks;
    const TopLevel* second_seek_head = nullptr;
    for (const TopLevel* head = seek_head; head;) {
        auto bytes = element_bytes(target, *head);
        if (!bytes) return bytes.error();
        auto top = ebml::header_at(*bytes, 0);
        auto list = top ? inner(*bytes, *top) : std::nullopt;
        if (!list) return refused("SeekHead cut short");
        const TopLevel* named_head = nullptr;
        for (const auto& entry : *list) {
            if (entry.id != id::seek) continue;
            auto fields = inner(*bytes, entry);
            const auto* which = fields ? first(*fields, id::seek_id) : nullptr;
            const auto* position = fields ? first(*fields, id::seek_position) : nullptr;
            const uint64_t target_id = which ? ebml::read_uint(*bytes, *which) : 0;
            if (placed(target_id)) {
                seeks.pointed_at_tags = true;
                continue;
            }
            if (target_id == id::seek_head && position && head == seek_head) {
                const uint64_t at = layout.data + ebml::read_uint(*bytes, *position);
                for (const TopLevel& e : layout.elements)
                    if (e.id == id::seek_head && e.offset == at && &e != seek_head) named_head = &e;
                if (named_head) continue;
            }
            seeks.kept.emplace_back(bytes->begin() + entry.offset, bytes->begin() + size_t(entry.end()));
        }
        if (named_head) {
            seeks.pointed_at_tags = true;
            second_seek_head = named_head;
        }
        head = named_head;
    }
    const bool rebuild_seek_head = seek_head && (seeks.pointed_at_tags || tags_bytes.size() || attachments_bytes.size() || chapters_bytes.size());

    // Free slots: runs of Void, Tags and Attachments. The one that starts with the
    // SeekHead holds the rebuilt SeekHead first.
    std::vector<Slot> slots;
    std::optional<size_t> seek_slot;
    bool open = false;
    for (const TopLevel& e : layout.elements) {
        const bool free = e.id == id::void_element || placed(e.id) || &e == second_seek_head;
        const bool is_seek_head = rebuild_seek_head && &e == seek_head;
        if (is_seek_head) {
            seek_slot = slots.size();
            slots.push_back({e.offset, 0, false, false});
            open = true;
        } else if (!free) {
            open = false;
            continue;
        } else if (!open) {
            slots.push_back({e.offset, 0, false, false});
            open = true;
        }
        slots.back().length = e.end - slots.back().start;
        if (e.id == id::tags) slots.back().held_tags = true;
    }
    const bool ends_file = layout.unknown_size || layout.end == target.size();
    if (open && ends_file && slots.size() - 1 != seek_slot.value_or(SIZE_MAX) && slots.back().start + slots.back().length == layout.end)
        slots.back().at_end = true;
    else if (ends_file)
        slots.push_back({layout.end, 0, true, false});

    const size_t position_width = layout.end - layout.data <= UINT32_MAX ? 4 : 8;
    uint64_t seek_room = 0;  // what the SeekHead takes of its slot
    bool tight_seek_head = false;
    if (rebuild_seek_head) {
        uint64_t entries = 0;
        for (const ByteVec& k : seeks.kept) entries += k.size();
        const uint64_t ours = (tags_bytes.empty() ? 0 : 1) + (attachments_bytes.empty() ? 0 : 1) + (chapters_bytes.empty() ? 0 : 1);
        const uint64_t body = entries + ours * seek_entry(id::tags, 0, position_width).size();
        seek_room = 4 + 8 + body;  // sized with an 8-byte size field, so it can absorb one spare byte
        Slot& s = slots[*seek_slot];
        // It takes either all of its slot or leaves room for a Void; when it does not fit so,
        // it keeps its slot to itself and is written last with the shortest positions.
        if (seek_room > s.length || s.length - seek_room == 1) {
            tight_seek_head = true;
            seek_room = s.length;
        }
        s.start += seek_room;
        s.length -= seek_room;
    }

    // When the SeekHead cannot name the tags within its own bytes, a second SeekHead goes
    // before them, named by the first, which gives it as many of its own entries as it must
    // to make room for that one.
    struct Edit {
        uint64_t offset, length;
        ByteVec bytes;
    };
    std::vector<Edit> edits;
    int64_t growth = 0;
    const size_t kept_count = seeks.kept.size();
    for (size_t attempt = 0;; ++attempt) {
        const bool second = attempt > 0;
        if (!rebuild_seek_head ? second : attempt > kept_count + 1)
            return refused("no room to grow the SeekHead for the tags' position");
        const size_t staying = second ? kept_count - (attempt - 1) : kept_count;
        uint64_t second_size = 0;
        if (second) {
            uint64_t body = 0;
            for (size_t k = staying; k < kept_count; ++k) body += seeks.kept[k].size();
            for (const ByteVec* ours : {&tags_bytes, &attachments_bytes, &chapters_bytes})
                if (!ours->empty()) body += seek_entry(id::tags, 0, position_width).size();
            second_size = ebml::element(id::seek_head, ByteVec(size_t(body))).size();
        }

        // Where the new elements go: the slot the old Tags held, else the first that fits,
        // else the end of the Segment.
        const uint64_t needed = tags_bytes.size() + attachments_bytes.size() + chapters_bytes.size() + second_size;
        auto fits = [&](const Slot& s) { return !s.at_end && (s.length == needed || s.length >= needed + 2); };
        std::optional<size_t> chosen;
        if (needed) {
            for (size_t i = 0; i < slots.size() && !chosen; ++i)
                if (slots[i].held_tags && fits(slots[i])) chosen = i;
            for (size_t i = 0; i < slots.size() && !chosen; ++i)
                if (fits(slots[i])) chosen = i;
            for (size_t i = 0; i < slots.size() && !chosen; ++i)
                if (slots[i].at_end) chosen = i;
            if (!chosen) return refused("no free space for the tags, and the Segment does not end the file");
        }

        const uint64_t second_at = chosen ? slots[*chosen].start : 0;
        const uint64_t tags_at = second_at + second_size, attachments_at = tags_at + tags_bytes.size();
        const uint64_t chapters_at = attachments_at + attachments_bytes.size();
        auto ours = [&](ByteVec& body, bool shortest) {
            const auto width = [&](uint64_t position) { return shortest ? shortest_width(position) : position_width; };
            if (!tags_bytes.empty()) append(body, seek_entry(id::tags, tags_at - layout.data, width(tags_at - layout.data)));
            if (!attachments_bytes.empty())
                append(body, seek_entry(id::attachments, attachments_at - layout.data, width(attachments_at - layout.data)));
            if (!chapters_bytes.empty())
                append(body, seek_entry(matroska::chapters_id, chapters_at - layout.data, width(chapters_at - layout.data)));
        };
        ByteVec first_seek_head;
        if (rebuild_seek_head) {
            ByteVec body;
            for (size_t k = 0; k < staying; ++k) append(body, seeks.kept[k]);
            if (!tight_seek_head) {
                ours(body, false);
                first_seek_head = ebml::element(id::seek_head, body, 8);
            } else {
                if (second) append(body, seek_entry(id::seek_head, second_at - layout.data, shortest_width(second_at - layout.data)));
                else ours(body, true);
                first_seek_head = seek_head_filling(body, seek_room);
                if (first_seek_head.empty()) continue;
            }
        }

        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            ByteVec bytes;
            if (chosen && *chosen == i) {
                if (second) {
                    ByteVec body;
                    for (size_t k = staying; k < kept_count; ++k) append(body, seeks.kept[k]);
                    ours(body, false);
                    append(bytes, ebml::element(id::seek_head, body));
                }
                append(bytes, tags_bytes);
                append(bytes, attachments_bytes);
                append(bytes, chapters_bytes);
            }
            if (s.at_end) {
                growth = int64_t(bytes.size()) - int64_t(s.length);
                if (growth || bytes.size()) edits.push_back({s.start, s.length, std::move(bytes)});
                continue;
            }
            if (bytes.size() < s.length) append(bytes, void_of(s.length - bytes.size()));
            edits.push_back({s.start, s.length, std::move(bytes)});
        }
        if (rebuild_seek_head) edits.push_back({seek_head->offset, seek_room, std::move(first_seek_head)});
        break;
    }
    // What stands after clusters of unknown size would stand inside the last of them for
    // readers that take such a size to run to the end: each is given the size it has.
    const bool after_clusters = std::any_of(edits.begin(), edits.end(), [&](const Edit& e) {
        return layout.first_cluster && e.offset >= layout.clusters_end && !e.bytes.empty();
    });
    for (const OpenCluster& c : after_clusters ? layout.open_clusters : std::vector<OpenCluster>{}) {
        if (c.width < 8 && c.size >= (uint64_t(1) << (7 * c.width)) - 1)
            return refused("a Cluster of unknown size whose size field is too short for its size");
        ByteVec field;
        ebml::put_size(field, c.size, c.width);
        edits.push_back({c.size_field, field.size(), std::move(field)});
    }
    if (growth) {
        if (layout.unknown_size) {
            // An unknown size stays unknown: it runs to the end of the file.
        } else {
            const uint64_t size = uint64_t(int64_t(layout.end - layout.data) + growth);
            if (layout.size_width < 8 && size >= (uint64_t(1) << (7 * layout.size_width)) - 1)
                return refused("the Segment's size field is too short for its new size");
            ByteVec field;
            ebml::put_size(field, size, layout.size_width);
            edits.push_back({layout.size_field, field.size(), std::move(field)});
        }
    }
    // From the back, so the offsets of the edits still to come stay valid; every edit
    // but the one at the end keeps its length.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset > b.offset; });
    for (const Edit& e : edits) {
        Status done = e.bytes.size() == e.length ? target.overwrite(e.offset, e.bytes) : target.replace(e.offset, e.length, e.bytes);
        if (!done) return done;
    }
    return ok();
}

}  // namespace

Result<ParsedFile> parse_matroska(ByteSource& source, ContainerType type) {
    auto layout = walk(source, Walk::to_first_cluster);
    if (!layout) return layout.error();
    if (auto found = find_beyond_clusters(source, *layout); !found) return found.error();
    ParsedFile file;
    file.container = type;
    auto properties = read_properties(source, *layout);
    if (!properties) return properties.error();
    file.properties = *properties;

    std::optional<Tag> tag;
    std::vector<ReadTag> read;
    for (const TopLevel& e : layout->elements) {
        if (e.id != id::tags && e.id != id::attachments) continue;
        auto bytes = element_bytes(source, e);
        if (!bytes) return bytes.error();
        if (!tag) tag = Tag(TagType::Matroska);
        if (e.id == id::tags) {
            auto tags = read_tags(*bytes);
            if (!tags) return tags.error();
            for (ReadTag& t : *tags) read.push_back(std::move(t));
        } else {
            auto attachments = read_attachments(*bytes);
            if (!attachments) return attachments.error();
            for (Picture& p : attachments->pictures) tag->pictures.push_back(std::move(p));
        }
    }
    for (const TopLevel& e : layout->elements) {
        if (e.id != matroska::chapters_id) continue;
        auto bytes = element_bytes(source, e);
        if (!bytes) return bytes.error();
        auto chapters = matroska::read_chapters(*bytes);
        if (!chapters) return chapters.error();
        file.chapters = std::move(*chapters);
        break;
    }
    assign_roles(read);
    if (tag) {
        for (ReadTag& t : read)
            for (Item& item : t.items) tag->items.push_back(std::move(item));
        file.tags.push_back(std::move(*tag));
    }
    return file;
}

Status write_matroska_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (tag.type != TagType::Matroska) return write_error("Attempted to write a tag to a format that does not support it");
    return write_matroska(target, type, tag);
}

}  // namespace melotag::engine
