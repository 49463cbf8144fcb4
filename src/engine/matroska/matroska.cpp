// Matroska and WebM: an EBML header, then a Segment of top-level elements. The tag is the
// Segment's Tags element (one Tag per target level: 50 for the album, 30 for the track)
// and the covers are attachments named "cover.*". A write never moves the clusters, so
// the Cues and every position into the audio stay true: the new Tags and Attachments go
// into free space (Void elements, or where the old ones stood, which turn into Void) or
// at the end of the Segment, whose size is then fixed, and the SeekHead is rebuilt with
// their positions. A file where none of that is possible is refused and left as it was.
// This folder, matroska/, holds EBML and Matroska; it uses core/ alone.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "engine/core/container.h"
#include "engine/core/role_keys.h"
#include "ebml.h"

namespace melotag::engine {

namespace {

namespace id {
constexpr uint32_t segment = 0x18538067, seek_head = 0x114D9B74, seek = 0x4DBB, seek_id = 0x53AB, seek_position = 0x53AC;
constexpr uint32_t info = 0x1549A966, timecode_scale = 0x2AD7B1, duration = 0x4489;
constexpr uint32_t tracks = 0x1654AE6B, track_entry = 0xAE, track_type = 0x83, codec_id = 0x86, audio = 0xE1;
constexpr uint32_t sampling_frequency = 0xB5, channels = 0x9F, bit_depth = 0x6264;
constexpr uint32_t tags = 0x1254C367, tag = 0x7373, targets = 0x63C0, target_type_value = 0x68CA;
constexpr uint32_t simple_tag = 0x67C8, tag_name = 0x45A3, tag_language = 0x447A, tag_language_bcp47 = 0x447B;
constexpr uint32_t tag_default = 0x4484, tag_string = 0x4487;
constexpr uint32_t attachments = 0x1941A469, attached_file = 0x61A7, file_description = 0x467E, file_name = 0x466E;
constexpr uint32_t file_mime_type = 0x4660, file_data = 0x465C, file_uid = 0x46AE;
constexpr uint32_t cluster = 0x1F43B675, void_element = 0xEC, crc32 = 0xBF;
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
};

const ebml::Element* first(const std::vector<ebml::Element>& list, uint32_t which);

// The positions a SeekHead gives (from the start of the file), by element ID.
std::vector<std::pair<uint32_t, uint64_t>> seek_entries(ByteSource& source, uint64_t segment_data, uint64_t at, uint64_t end) {
    std::vector<std::pair<uint32_t, uint64_t>> found;
    if (end - at > 64 * 1024) return found;  // no SeekHead is that large: leave it to the walk
    auto bytes = source.read_vec(at, end - at);
    auto top = bytes ? ebml::header_at(*bytes, 0) : std::nullopt;
    auto seeks = top ? ebml::children(*bytes, top->data, size_t(top->end())) : std::nullopt;
    if (!seeks) return found;
    for (const auto& seek : *seeks) {
        if (seek.id != id::seek) continue;
        auto fields = ebml::children(*bytes, seek.data, size_t(seek.end()));
        if (!fields) continue;
        const auto* which = first(*fields, id::seek_id);
        const auto* position = first(*fields, id::seek_position);
        if (!which || !position || which->size > 4) continue;
        uint32_t element = 0;
        for (uint64_t i = 0; i < which->size; ++i) element = element << 8 | (*bytes)[size_t(which->data + i)];
        const uint64_t offset = ebml::read_uint(*bytes, *position);
        if (offset < UINT64_MAX - segment_data) found.emplace_back(element, segment_data + offset);
    }
    return found;
}

// Walks the Segment's top-level elements. A Cluster of unknown size (a live recording)
// cannot be stepped over: the walk ends there, incomplete. A walk for reading steps over
// a run of clusters to the next element a SeekHead points at, when that element is there:
// the clusters are most of the file, and reading each one's header would cost a read per
// cluster of a source far away.
Result<Layout> walk(ByteSource& source, bool for_reading = false) {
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

    std::vector<std::pair<uint32_t, uint64_t>> seeks;
    // The element a SeekHead points at past `cluster`, if it stands there.
    auto past_clusters = [&](uint64_t cluster) -> std::optional<uint64_t> {
        std::optional<std::pair<uint32_t, uint64_t>> next;
        for (const auto& seek : seeks)
            if (seek.second > cluster && seek.second < layout.end && seek.first != id::cluster && (!next || seek.second < next->second))
                next = seek;
        if (!next) return std::nullopt;
        auto bytes = source.read_vec(next->second, std::min<uint64_t>(12, layout.end - next->second));
        auto e = bytes ? ebml::header_at(*bytes, 0) : std::nullopt;
        if (!e || e->id != next->first || e->size == ebml::unknown_size) return std::nullopt;
        return next->second;
    };
    for (uint64_t at = layout.data; at < layout.end;) {
        if (layout.elements.size() == max_top_level) return malformed("too many elements");
        auto bytes = source.read_vec(at, std::min<uint64_t>(12, layout.end - at));
        if (!bytes) return bytes.error();
        auto e = ebml::header_at(*bytes, 0);
        if (!e) return malformed("an element cut short");
        if (for_reading && e->id == id::cluster) {
            if (auto next = past_clusters(at)) {
                layout.cluster_bytes += *next - at;
                layout.elements.push_back({id::cluster, at, at + e->data, *next});
                at = *next;
                continue;
            }
        }
        const uint64_t data = at + e->data;
        if (e->size == ebml::unknown_size) {
            if (e->id != id::cluster) return malformed("an element of unknown size");
            layout.cluster_bytes += layout.end - at;
            return layout;  // incomplete: the rest is one live cluster after another
        }
        if (e->size > layout.end - data) return malformed("an element runs past the Segment");
        const uint64_t end = data + e->size;
        if (for_reading && e->id == id::seek_head)
            for (const auto& seek : seek_entries(source, layout.data, at, end)) seeks.push_back(seek);
        if (e->id == id::cluster) layout.cluster_bytes += end - at;
        // Runs of clusters are kept as one entry: only where they stand matters.
        if (e->id == id::cluster && !layout.elements.empty() && layout.elements.back().id == id::cluster)
            layout.elements.back().end = end;
        else
            layout.elements.push_back({e->id, at, data, end});
        at = end;
    }
    layout.complete = true;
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
    for (const TopLevel& e : layout.elements) {
        if (e.id != id::info && e.id != id::tracks) continue;
        auto bytes = element_bytes(source, e);
        if (!bytes) return bytes.error();
        auto top = ebml::header_at(*bytes, 0);
        auto list = top ? inner(*bytes, *top) : std::nullopt;
        if (!list) return malformed("Info or Tracks cut short");
        if (e.id == id::info) {
            uint64_t scale = 1000000;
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

struct SeekHeadPlan {
    std::vector<ByteVec> kept;  // entries for other elements, as they are
    bool pointed_at_tags = false;
};

Status write_matroska(ByteTarget& target, const Tag& tag) {
    auto walked = walk(target);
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
    // Past a Cluster of unknown size there is no telling where old tags or free space are.
    if (!layout.complete) return refused("a Cluster of unknown size (a live recording): the tags' place cannot be found");

    // The SeekHead's entries for everything but the tag's elements stay.
    SeekHeadPlan seeks;
    if (seek_head) {
        auto bytes = element_bytes(target, *seek_head);
        if (!bytes) return bytes.error();
        auto top = ebml::header_at(*bytes, 0);
        auto list = top ? inner(*bytes, *top) : std::nullopt;
        if (!list) return refused("SeekHead cut short");
        for (const auto& entry : *list) {
            if (entry.id != id::seek) continue;
            auto fields = inner(*bytes, entry);
            const auto* which = fields ? first(*fields, id::seek_id) : nullptr;
            const uint64_t target_id = which ? ebml::read_uint(*bytes, *which) : 0;
            if (target_id == id::tags || target_id == id::attachments) {
                seeks.pointed_at_tags = true;
                continue;
            }
            seeks.kept.emplace_back(bytes->begin() + entry.offset, bytes->begin() + size_t(entry.end()));
        }
    }
    const bool rebuild_seek_head = seek_head && (seeks.pointed_at_tags || tags_bytes.size() || attachments_bytes.size());

    // Free slots: runs of Void, Tags and Attachments. The one that starts with the
    // SeekHead holds the rebuilt SeekHead first.
    std::vector<Slot> slots;
    std::optional<size_t> seek_slot;
    bool open = false;
    for (const TopLevel& e : layout.elements) {
        const bool free = e.id == id::void_element || e.id == id::tags || e.id == id::attachments;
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
        const uint64_t ours = (tags_bytes.empty() ? 0 : 1) + (attachments_bytes.empty() ? 0 : 1);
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

    // Where the new elements go: the slot the old Tags held, else the first that fits,
    // else the end of the Segment.
    const uint64_t needed = tags_bytes.size() + attachments_bytes.size();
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

    uint64_t tags_at = 0, attachments_at = 0;
    struct Edit {
        uint64_t offset, length;
        ByteVec bytes;
    };
    std::vector<Edit> edits;
    int64_t growth = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& s = slots[i];
        ByteVec bytes;
        if (chosen && *chosen == i) {
            tags_at = s.start;
            attachments_at = s.start + tags_bytes.size();
            append(bytes, tags_bytes);
            append(bytes, attachments_bytes);
        }
        if (s.at_end) {
            growth = int64_t(bytes.size()) - int64_t(s.length);
            if (growth || bytes.size()) edits.push_back({s.start, s.length, std::move(bytes)});
            continue;
        }
        if (bytes.size() < s.length) append(bytes, void_of(s.length - bytes.size()));
        edits.push_back({s.start, s.length, std::move(bytes)});
    }
    if (rebuild_seek_head) {
        ByteVec body;
        for (const ByteVec& k : seeks.kept) append(body, k);
        if (!tags_bytes.empty()) append(body, seek_entry(id::tags, tags_at - layout.data, position_width));
        if (!attachments_bytes.empty()) append(body, seek_entry(id::attachments, attachments_at - layout.data, position_width));
        if (!tight_seek_head) {
            edits.push_back({seek_head->offset, seek_room, ebml::element(id::seek_head, body, 8)});
        } else {
            body.clear();
            for (const ByteVec& k : seeks.kept) append(body, k);
            auto shortest = [](uint64_t position) {
                size_t width = 1;
                while (width < 8 && position >> (8 * width)) ++width;
                return width;
            };
            if (!tags_bytes.empty()) append(body, seek_entry(id::tags, tags_at - layout.data, shortest(tags_at - layout.data)));
            if (!attachments_bytes.empty())
                append(body, seek_entry(id::attachments, attachments_at - layout.data, shortest(attachments_at - layout.data)));
            // A size field of the width that fills the room exactly, else the shortest and a Void.
            ByteVec bytes;
            for (size_t width = 1; width <= 8 && bytes.empty(); ++width) {
                const bool holds = width == 8 || body.size() < (uint64_t(1) << (7 * width)) - 1;
                if (holds && 4 + width + body.size() == seek_room) bytes = ebml::element(id::seek_head, body, width);
            }
            if (bytes.empty()) {
                bytes = ebml::element(id::seek_head, body);
                if (bytes.size() + 2 > seek_room) return refused("no room to grow the SeekHead for the tags' position");
                append(bytes, void_of(seek_room - bytes.size()));
            }
            edits.push_back({seek_head->offset, seek_room, std::move(bytes)});
        }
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
    auto layout = walk(source, true);
    if (!layout) return layout.error();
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
    assign_roles(read);
    if (tag) {
        for (ReadTag& t : read)
            for (Item& item : t.items) tag->items.push_back(std::move(item));
        file.tags.push_back(std::move(*tag));
    }
    return file;
}

Status write_matroska_tag(ByteTarget& target, ContainerType, const Tag& tag) {
    if (tag.type != TagType::Matroska) return write_error("Attempted to write a tag to a format that does not support it");
    return write_matroska(target, tag);
}

}  // namespace melotag::engine
