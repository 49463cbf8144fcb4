// ASF (WMA): a header object of child objects, then the data object. The tag is spread
// over three objects: Content Description (five fixed texts), Extended Content
// Description (named attributes) and, inside the Header Extension, the Metadata and
// Metadata Library objects (attributes tied to a stream or a language, or too large for
// the others). A write rebuilds only these, keeps every other object byte-exact, and
// fixes the header's size, its object count and the file size it states; a padding
// object takes up the difference where it can, so that the audio rarely moves.
// This folder, asf/, holds ASF; it uses core/ and id3/'s text decoding.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/core/container.h"
#include "engine/core/role_keys.h"
#include "engine/core/text_encoding.h"

namespace melotag::engine {

namespace {

using Guid = std::array<uint8_t, 16>;

constexpr Guid header_guid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid file_properties_guid = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid stream_properties_guid = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid audio_media_guid = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid content_description_guid = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid extended_content_guid = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr Guid header_extension_guid = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid extension_reserved_guid = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid metadata_guid = {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA};
constexpr Guid metadata_library_guid = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49, 0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};
constexpr Guid marker_guid = {0x01, 0xCD, 0x87, 0xF4, 0x51, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid padding_guid = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45, 0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};

constexpr size_t object_header = 24, header_object_size = 30, extension_header = 46;
constexpr uint64_t preferred_padding = 1024;
constexpr size_t max_objects = 65536;  // bounds what a hostile file can make us keep

// Attribute value types.
enum ValueType : uint16_t { text_value = 0, bytes_value = 1, bool_value = 2, dword_value = 3, qword_value = 4, word_value = 5, guid_value = 6 };

// Where an attribute came from, kept in the item's flags with its value type, stream
// number and language index, so that it goes back where it was.
enum Place : uint32_t { extended = 0, description = 1, metadata = 2, library = 3 };
uint32_t flags_for(uint16_t type, Place place, uint16_t stream = 0, uint16_t language = 0) {
    return uint32_t(type & 0x0F) | uint32_t(place) << 4 | uint32_t(stream & 0x7F) << 8 | uint32_t(language) << 16;
}
uint16_t type_of(uint32_t flags) { return uint16_t(flags & 0x0F); }
Place place_of(uint32_t flags) { return Place(flags >> 4 & 0x03); }
uint16_t stream_of(uint32_t flags) { return uint16_t(flags >> 8 & 0x7F); }
uint16_t language_of(uint32_t flags) { return uint16_t(flags >> 16); }

constexpr std::array<std::string_view, 5> description_names = {"Title", "Author", "Copyright", "Description", "Rating"};
constexpr std::string_view picture_name = "WM/Picture";

Error malformed(std::string_view what) { return parse_error("Asf: " + std::string(what)); }
Error too_large() { return write_error("Asf: Attempted to read/write an abnormally large amount of data"); }

bool guid_at(ByteView bytes, size_t at, const Guid& guid) {
    return bytes.size() >= at + 16 && std::equal(guid.begin(), guid.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

struct Object {
    size_t offset = 0;  // within the bytes it was read from
    uint64_t size = 0;
};

// The objects from `at` to `end`, each size checked against `end`.
Result<std::vector<Object>> objects_in(ByteView bytes, size_t at, size_t end) {
    std::vector<Object> objects;
    while (end - at >= object_header) {
        if (objects.size() == max_objects) return malformed("too many objects");
        const uint64_t size = le64(bytes.data() + at + 16);
        if (size < object_header || size > end - at) return malformed("an object runs past its parent");
        objects.push_back({at, size});
        at += size_t(size);
    }
    return objects;
}

// UTF-16LE, as every ASF text is; trailing NULs are no part of the text.
std::string from_utf16(ByteView bytes) {
    size_t length = bytes.size() & ~size_t(1);
    while (length >= 2 && bytes[length - 1] == 0 && bytes[length - 2] == 0) length -= 2;
    return utf16_to_utf8(bytes.first(length), false);
}

// UTF-8 to UTF-16LE with a NUL terminator; invalid sequences become U+FFFD.
ByteVec to_utf16(std::string_view text) {
    ByteVec out;
    out.reserve(text.size() * 2 + 2);
    auto unit = [&](uint32_t u) { put_le16(out, uint16_t(u)); };
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        uint32_t cp = 0xFFFD;
        size_t length = 1;
        if (c < 0x80) cp = c;
        else if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07;
        bool valid = length == 1 ? c < 0x80 : i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            else cp = cp << 6 | (next & 0x3F);
        }
        if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD, length = 1;
        i += length;
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    unit(0);
    return out;
}

// Reads fields front to back; every length is checked against what is left.
class Reader {
public:
    Reader(ByteView bytes, size_t at, size_t end) : bytes_(bytes), at_(at), end_(end) {}
    std::optional<uint16_t> u16() { return fits(2) ? std::optional<uint16_t>(le16(take(2))) : std::nullopt; }
    std::optional<uint32_t> u32() { return fits(4) ? std::optional<uint32_t>(le32(take(4))) : std::nullopt; }
    std::optional<ByteView> bytes(uint64_t n) {
        if (!fits(n)) return std::nullopt;
        const uint8_t* p = take(size_t(n));
        return ByteView(p, size_t(n));
    }

private:
    bool fits(uint64_t n) const { return n <= end_ - at_; }
    const uint8_t* take(size_t n) {
        const uint8_t* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    ByteView bytes_;
    size_t at_, end_;
};

ItemKey role_for(std::string_view name) {
    for (const auto& row : role_keys)
        if (!row.asf.empty() && row.asf == name) return row.role;
    return ItemKey::Other;
}

std::optional<Picture> picture_from(ByteView value) {
    if (value.size() < 5) return std::nullopt;
    Picture picture;
    picture.type = value[0];
    const uint32_t length = le32(value.data() + 1);
    size_t at = 5;
    auto text = [&](std::string& out) {
        for (size_t end = at; end + 1 < value.size(); end += 2) {
            if (value[end] == 0 && value[end + 1] == 0) {
                out = from_utf16(value.subspan(at, end - at));
                at = end + 2;
                return true;
            }
        }
        return false;
    };
    if (!text(picture.mime) || !text(picture.description) || length != value.size() - at) return std::nullopt;
    picture.data.assign(value.begin() + static_cast<std::ptrdiff_t>(at), value.end());
    return picture;
}

ByteVec picture_value(const Picture& picture) {
    ByteVec out{picture.type};
    put_le32(out, uint32_t(picture.data.size()));
    append(out, to_utf16(picture.mime));
    append(out, to_utf16(picture.description));
    append(out, picture.data);
    return out;
}

// One attribute read from the file into the tag: a picture, or an item (numbers as
// their decimal text, values of a size their type does not allow as raw bytes).
void add_attribute(Tag& tag, std::string name, uint16_t type, ByteView value, Place place, uint16_t stream = 0,
                   uint16_t language = 0) {
    if (name == picture_name && type == bytes_value) {
        if (auto picture = picture_from(value)) {
            tag.pictures.push_back(std::move(*picture));
            return;
        }
    }
    const uint32_t flags = flags_for(type, place, stream, language);
    const ItemKey role = role_for(name);
    std::optional<uint64_t> number;
    const bool short_bool = place == metadata || place == library;
    if (type == word_value || (type == bool_value && short_bool)) {
        if (value.size() == 2) number = le16(value.data());
    } else if (type == dword_value || type == bool_value) {
        if (value.size() == 4) number = le32(value.data());
    } else if (type == qword_value) {
        if (value.size() == 8) number = le64(value.data());
    }
    if (type == text_value) {
        std::string text = from_utf16(value);
        // Numbers that other taggers store as "n/m" in one attribute.
        const size_t slash = text.find('/');
        if ((role == ItemKey::TrackNumber || role == ItemKey::DiscNumber) && slash != std::string::npos) {
            const ItemKey total = role == ItemKey::TrackNumber ? ItemKey::TrackTotal : ItemKey::DiscTotal;
            tag.items.push_back(make_text_item(role, std::move(name), text.substr(0, slash), flags));
            if (slash + 1 < text.size()) tag.items.push_back(make_text_item(total, "", text.substr(slash + 1)));
            return;
        }
        tag.items.push_back(make_text_item(role, std::move(name), std::move(text), flags));
    } else if (number) {
        tag.items.push_back(make_text_item(role, std::move(name), std::to_string(*number), flags));
    } else {
        tag.items.push_back(make_binary_item(std::move(name), ByteVec(value.begin(), value.end()), flags));
    }
}

Status read_content_description(Tag& tag, ByteView bytes, const Object& object) {
    Reader reader(bytes, object.offset + object_header, object.offset + size_t(object.size));
    std::array<uint16_t, 5> lengths{};
    for (uint16_t& length : lengths) {
        auto value = reader.u16();
        if (!value) return malformed("content description cut short");
        length = *value;
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
        auto value = reader.bytes(lengths[i]);
        if (!value) return malformed("content description cut short");
        if (lengths[i] == 0) continue;
        add_attribute(tag, std::string(description_names[i]), text_value, *value, description);
    }
    return ok();
}

Status read_extended_content(Tag& tag, ByteView bytes, const Object& object) {
    Reader reader(bytes, object.offset + object_header, object.offset + size_t(object.size));
    auto count = reader.u16();
    if (!count) return malformed("extended content description cut short");
    for (uint16_t i = 0; i < *count; ++i) {
        auto name_length = reader.u16();
        auto name = name_length ? reader.bytes(*name_length) : std::nullopt;
        auto type = name ? reader.u16() : std::nullopt;
        auto value_length = type ? reader.u16() : std::nullopt;
        auto value = value_length ? reader.bytes(*value_length) : std::nullopt;
        if (!value) return malformed("extended content description cut short");
        add_attribute(tag, from_utf16(*name), *type, *value, extended);
    }
    return ok();
}

// The Metadata and Metadata Library objects share one record layout.
Status read_metadata_records(Tag& tag, ByteView bytes, const Object& object, Place place) {
    Reader reader(bytes, object.offset + object_header, object.offset + size_t(object.size));
    auto count = reader.u16();
    if (!count) return malformed("metadata cut short");
    for (uint16_t i = 0; i < *count; ++i) {
        auto language = reader.u16();
        auto stream = language ? reader.u16() : std::nullopt;
        auto name_length = stream ? reader.u16() : std::nullopt;
        auto type = name_length ? reader.u16() : std::nullopt;
        auto value_length = type ? reader.u32() : std::nullopt;
        auto name = value_length ? reader.bytes(*name_length) : std::nullopt;
        auto value = name ? reader.bytes(*value_length) : std::nullopt;
        if (!value) return malformed("metadata cut short");
        add_attribute(tag, from_utf16(*name), *type, *value, place, *stream, *language);
    }
    return ok();
}

struct AsfHeader {
    ByteVec bytes;                   // the whole header object
    std::vector<Object> children;
    std::optional<Object> extension; // the Header Extension object
    std::vector<Object> extension_children;
};

Result<AsfHeader> read_header(ByteSource& source) {
    auto head = source.read_vec(0, header_object_size);
    if (!head || !guid_at(*head, 0, header_guid)) return malformed("not an ASF file");
    const uint64_t size = le64(head->data() + 16);
    if (size < header_object_size || !source.contains(0, size)) return malformed("the header runs past the end of the file");
    auto bytes = source.read_vec(0, size);
    if (!bytes) return bytes.error();
    AsfHeader header;
    header.bytes = std::move(bytes.value());
    auto children = objects_in(header.bytes, header_object_size, header.bytes.size());
    if (!children) return children.error();
    header.children = std::move(children.value());
    for (const Object& child : header.children) {
        if (!guid_at(header.bytes, child.offset, header_extension_guid) || header.extension) continue;
        if (child.size < extension_header) return malformed("header extension cut short");
        const uint32_t inner = le32(header.bytes.data() + child.offset + 42);
        if (inner > child.size - extension_header) return malformed("header extension runs past its end");
        auto inside = objects_in(header.bytes, child.offset + extension_header, child.offset + extension_header + inner);
        if (!inside) return inside.error();
        header.extension = child;
        header.extension_children = std::move(inside.value());
    }
    return header;
}

const Object* first_child(const AsfHeader& header, const std::vector<Object>& objects, const Guid& guid) {
    for (const Object& object : objects)
        if (guid_at(header.bytes, object.offset, guid)) return &object;
    return nullptr;
}

AudioProperties read_properties(const AsfHeader& header) {
    AudioProperties properties;
    const ByteView b = header.bytes;
    if (const Object* file = first_child(header, header.children, file_properties_guid); file && file->size >= 104) {
        const uint8_t* p = b.data() + file->offset + object_header;
        // The play duration (100 ns units) counts the preroll (milliseconds) too.
        const uint64_t play = le64(p + 40), preroll = le64(p + 56);
        if (preroll < UINT64_MAX / 10000 && play > preroll * 10000) {
            const uint64_t length = play - preroll * 10000;
            properties.duration_seconds = double(length) / 1e7;
            properties.duration_ms = length / 10000;
        }
    }
    for (const Object& stream : header.children) {
        if (!guid_at(b, stream.offset, stream_properties_guid) || stream.size < object_header + 54 + 16) continue;
        const uint8_t* p = b.data() + stream.offset + object_header;
        if (!guid_at(b, stream.offset + object_header, audio_media_guid) || le32(p + 40) < 16) continue;
        const uint8_t* format = p + 54;
        const uint16_t tag = le16(format);
        properties.channels = uint8_t(std::min<uint16_t>(le16(format + 2), 255));
        properties.sample_rate = le32(format + 4);
        properties.bitrate = uint32_t(std::min<uint64_t>(uint64_t(le32(format + 8)) * 8, UINT32_MAX));
        switch (tag) {
            case 0x0160: case 0x0161: properties.codec = "WMA", properties.lossless = false; break;
            case 0x0162: properties.codec = "WMA Pro", properties.lossless = false; break;
            case 0x0163: properties.codec = "WMA Lossless", properties.lossless = true; break;
            case 0x000A: properties.codec = "WMA Voice", properties.lossless = false; break;
            default: break;
        }
        if (tag == 0x0163) properties.bits_per_sample = uint8_t(le16(format + 14));
        if (properties.sample_rate && properties.duration_seconds > 0)
            properties.sample_count = uint64_t(properties.duration_seconds * properties.sample_rate + 0.5);
        break;
    }
    return properties;
}

// The Marker object as chapters (read only): each marker's presentation time (100 ns,
// counting the preroll, which is taken off) and its description as the title.
std::optional<ChapterList> read_markers(const AsfHeader& header) {
    const Object* object = first_child(header, header.children, marker_guid);
    if (!object) return std::nullopt;
    const ByteView b = ByteView(header.bytes).subspan(object->offset, size_t(object->size));
    uint64_t preroll = 0;
    if (const Object* file = first_child(header, header.children, file_properties_guid); file && file->size >= 104)
        preroll = le64(header.bytes.data() + file->offset + object_header + 56);
    const uint64_t preroll_units = preroll < UINT64_MAX / 10000 ? preroll * 10000 : 0;
    // Reserved GUID, count, reserved, the name's length and the name.
    constexpr size_t fixed = object_header + 16 + 4 + 2 + 2;
    if (b.size() < fixed) return std::nullopt;
    const uint32_t count = le32(b.data() + object_header + 16);
    size_t at = fixed + le16(b.data() + fixed - 2);
    ChapterList list;
    list.format = ChapterFormat::AsfMarkers;
    list.units_per_second = hundred_nanoseconds;
    // Offset, presentation time, entry length, send time, flags, the description's length.
    constexpr size_t marker_fixed = 8 + 8 + 2 + 4 + 4 + 4;
    for (uint32_t i = 0; i < count && at <= b.size() && b.size() - at >= marker_fixed; ++i) {
        const uint64_t time = le64(b.data() + at + 8);
        const uint64_t characters = le32(b.data() + at + marker_fixed - 4);
        at += marker_fixed;
        if ((b.size() - at) / 2 < characters) break;
        Chapter chapter;
        chapter.start = time > preroll_units ? time - preroll_units : 0;
        if (characters) chapter.title = from_utf16(b.subspan(at, size_t(characters) * 2));
        at += size_t(characters) * 2;
        list.chapters.push_back(std::move(chapter));
    }
    if (list.chapters.empty()) return std::nullopt;
    return list;
}

// ---------------------------------------------------------------------------------
// Writing.

void put_guid(ByteVec& out, const Guid& guid) { out.insert(out.end(), guid.begin(), guid.end()); }

ByteVec object_of(const Guid& guid, ByteView body) {
    ByteVec out;
    put_guid(out, guid);
    put_le32(out, uint32_t(object_header + body.size()));
    put_le32(out, uint32_t(uint64_t(object_header + body.size()) >> 32));
    append(out, body);
    return out;
}

struct Attribute {
    std::string name;
    uint16_t type = text_value;
    ByteVec value;
    Place place = extended;
    uint16_t stream = 0, language = 0;
};

// An item's value as its type stores it in its place.
ByteVec encode_value(const Item& item, uint16_t type, Place place) {
    if (item.kind == ValueKind::Binary) return item.binary;
    if (type == text_value || type == bytes_value || type == guid_value) return to_utf16(item.text);
    const uint64_t number = std::strtoull(item.text.c_str(), nullptr, 10);
    ByteVec out;
    const bool short_bool = place == metadata || place == library;
    if (type == word_value || (type == bool_value && short_bool)) put_le16(out, uint16_t(number));
    else if (type == dword_value || type == bool_value) put_le32(out, uint32_t(number));
    else put_le32(out, uint32_t(number)), put_le32(out, uint32_t(number >> 32));
    return out;
}

bool is_description_name(std::string_view name) {
    return std::find(description_names.begin(), description_names.end(), name) != description_names.end();
}

// The tag's items and pictures as attributes, each in the place it came from, a new one
// in the Content Description when it is one of its five, else in the Extended Content
// Description when it fits there, else in the Metadata Library.
Result<std::vector<Attribute>> attributes_of(const Tag& tag) {
    std::vector<Attribute> out;
    for (const Item& item : tag.items) {
        std::string name = item.native_key.empty() ? std::string(native_key_for(item.key, TagType::Asf)) : item.native_key;
        if (name.empty()) continue;
        Attribute attribute;
        attribute.name = std::move(name);
        const bool fresh = item.native_key.empty();
        attribute.type = fresh ? uint16_t(item.kind == ValueKind::Binary ? bytes_value : text_value) : type_of(item.flags);
        attribute.place = fresh ? extended : place_of(item.flags);
        attribute.stream = fresh ? 0 : stream_of(item.flags);
        attribute.language = fresh ? 0 : language_of(item.flags);
        if (attribute.type > guid_value) attribute.type = bytes_value;
        // One of the five texts the Content Description holds goes there when new.
        if ((fresh || item.flags == 0) && is_description_name(attribute.name)) attribute.place = description;
        // A text that came from the Content Description but is no longer one of its five stays an attribute.
        if (attribute.place == description && (!is_description_name(attribute.name) || attribute.type != text_value))
            attribute.place = extended;
        attribute.value = encode_value(item, attribute.type, attribute.place);
        out.push_back(std::move(attribute));
    }
    for (const Picture& picture : tag.pictures) {
        Attribute attribute;
        attribute.name = std::string(picture_name);
        attribute.type = bytes_value;
        attribute.value = picture_value(picture);
        out.push_back(std::move(attribute));
    }
    for (Attribute& attribute : out) {
        const size_t name_size = to_utf16(attribute.name).size();
        if (attribute.place == description && attribute.value.size() > 0xFFFF) return too_large();
        if (attribute.place == extended && (attribute.value.size() > 0xFFFF || name_size > 0xFFFF || attribute.type == guid_value))
            attribute.place = library;
        if (attribute.place == metadata && (attribute.value.size() > 0xFFFF || attribute.type == guid_value || attribute.language))
            attribute.place = library;
        if (name_size > 0xFFFF || attribute.value.size() > 0xFFFFFFFFu) return too_large();
    }
    return out;
}

ByteVec content_description_body(const std::vector<Attribute>& attributes) {
    std::array<ByteVec, 5> texts;
    for (const Attribute& a : attributes) {
        if (a.place != description) continue;
        for (size_t i = 0; i < description_names.size(); ++i)
            if (a.name == description_names[i] && texts[i].empty()) texts[i] = a.value;
    }
    ByteVec body;
    for (const ByteVec& text : texts) put_le16(body, uint16_t(text.size()));
    for (const ByteVec& text : texts) append(body, text);
    return body;
}

ByteVec extended_content_body(const std::vector<Attribute>& attributes) {
    ByteVec body;
    uint16_t count = 0;
    put_le16(body, 0);
    for (const Attribute& a : attributes) {
        if (a.place != extended) continue;
        const ByteVec name = to_utf16(a.name);
        put_le16(body, uint16_t(name.size()));
        append(body, name);
        put_le16(body, a.type);
        put_le16(body, uint16_t(a.value.size()));
        append(body, a.value);
        ++count;
    }
    body[0] = uint8_t(count), body[1] = uint8_t(count >> 8);
    return body;
}

ByteVec metadata_body(const std::vector<Attribute>& attributes, Place place) {
    ByteVec body;
    uint16_t count = 0;
    put_le16(body, 0);
    for (const Attribute& a : attributes) {
        if (a.place != place) continue;
        const ByteVec name = to_utf16(a.name);
        put_le16(body, a.language);
        put_le16(body, a.stream);
        put_le16(body, uint16_t(name.size()));
        put_le16(body, a.type);
        put_le32(body, uint32_t(a.value.size()));
        append(body, name);
        append(body, a.value);
        ++count;
    }
    body[0] = uint8_t(count), body[1] = uint8_t(count >> 8);
    return body;
}

size_t count_in(const std::vector<Attribute>& attributes, Place place) {
    return size_t(std::count_if(attributes.begin(), attributes.end(), [&](const Attribute& a) { return a.place == place; }));
}

ByteView object_bytes(const AsfHeader& header, const Object& object) {
    return ByteView(header.bytes).subspan(object.offset, size_t(object.size));
}

// The Header Extension with its Metadata and Metadata Library objects replaced (added
// when there is none and one is needed); every other extension object kept.
ByteVec rebuilt_extension(const AsfHeader& header, const std::vector<Attribute>& attributes) {
    ByteVec inner;
    bool metadata_placed = false, library_placed = false;
    auto place_new = [&](const Guid& guid, Place place, bool& placed) {
        if (!placed && count_in(attributes, place)) append(inner, object_of(guid, metadata_body(attributes, place)));
        placed = true;
    };
    for (const Object& object : header.extension_children) {
        if (guid_at(header.bytes, object.offset, metadata_guid)) place_new(metadata_guid, metadata, metadata_placed);
        else if (guid_at(header.bytes, object.offset, metadata_library_guid)) place_new(metadata_library_guid, library, library_placed);
        else if (guid_at(header.bytes, object.offset, padding_guid)) continue;
        else append(inner, object_bytes(header, object));
    }
    place_new(metadata_guid, metadata, metadata_placed);
    place_new(metadata_library_guid, library, library_placed);
    ByteVec body;
    if (header.extension) {
        append(body, ByteView(header.bytes).subspan(header.extension->offset + object_header, 18));
    } else {
        put_guid(body, extension_reserved_guid);
        put_le16(body, 6);
    }
    put_le32(body, uint32_t(inner.size()));
    append(body, inner);
    return object_of(header_extension_guid, body);
}

Status write_asf(ByteTarget& target, const Tag& tag) {
    auto read = read_header(target);
    if (!read) return write_error(read.error().text);
    const AsfHeader& header = *read;
    auto attributes = attributes_of(tag);
    if (!attributes) return attributes.error();

    std::vector<ByteVec> children;
    std::optional<size_t> file_properties;  // index among the new children
    bool description_placed = false, extended_placed = false, extension_placed = false;
    auto add_description = [&] {
        if (!description_placed && count_in(*attributes, description))
            children.push_back(object_of(content_description_guid, content_description_body(*attributes)));
        description_placed = true;
    };
    auto add_extended = [&] {
        if (!extended_placed && count_in(*attributes, extended))
            children.push_back(object_of(extended_content_guid, extended_content_body(*attributes)));
        extended_placed = true;
    };
    for (const Object& child : header.children) {
        const ByteView b = header.bytes;
        if (guid_at(b, child.offset, content_description_guid)) add_description();
        else if (guid_at(b, child.offset, extended_content_guid)) add_extended();
        else if (guid_at(b, child.offset, padding_guid)) continue;
        else if (header.extension && child.offset == header.extension->offset) {
            children.push_back(rebuilt_extension(header, *attributes));
            extension_placed = true;
        } else {
            if (guid_at(b, child.offset, file_properties_guid)) file_properties = children.size();
            children.emplace_back(object_bytes(header, child).begin(), object_bytes(header, child).end());
        }
    }
    add_description();
    add_extended();
    if (!extension_placed && (count_in(*attributes, metadata) || count_in(*attributes, library)))
        children.push_back(rebuilt_extension(header, *attributes));

    uint64_t size = header_object_size;
    for (const ByteVec& child : children) size += child.size();
    const uint64_t old_size = header.bytes.size();
    // Padding takes up what the header shrank by; a header that grows gets some for next time.
    uint64_t padding = 0;
    if (size + object_header <= old_size) padding = old_size - size - object_header;
    else if (size != old_size) padding = preferred_padding;
    if (size != old_size) {
        children.push_back(object_of(padding_guid, ByteVec(size_t(padding), 0)));
        size += object_header + padding;
    }
    if (size > UINT32_MAX) return too_large();

    ByteVec out(header.bytes.begin(), header.bytes.begin() + header_object_size);
    store_le32(out.data() + 16, uint32_t(size));
    store_le32(out.data() + 20, uint32_t(size >> 32));
    store_le32(out.data() + 24, uint32_t(children.size()));
    for (size_t i = 0; i < children.size(); ++i) {
        // The file size the File Properties object states follows the header's change.
        if (file_properties && i == *file_properties && children[i].size() >= object_header + 24) {
            uint8_t* field = children[i].data() + object_header + 16;
            store_le32(field, 0), store_le32(field + 4, 0);
            const uint64_t file_size = target.size() - old_size + size;
            store_le32(field, uint32_t(file_size));
            store_le32(field + 4, uint32_t(file_size >> 32));
        }
        append(out, children[i]);
    }
    if (out.size() == old_size) {
        if (std::equal(out.begin(), out.end(), header.bytes.begin())) return ok();
        return target.overwrite(0, out);
    }
    return target.replace(0, old_size, out);
}

}  // namespace

Result<ParsedFile> parse_asf(ByteSource& source, ContainerType type) {
    auto header = read_header(source);
    if (!header) return header.error();
    ParsedFile file;
    file.container = type;
    file.properties = read_properties(*header);
    Tag tag(TagType::Asf);
    bool found = false;
    for (const Object& child : header->children) {
        Status status = ok();
        if (guid_at(header->bytes, child.offset, content_description_guid)) status = read_content_description(tag, header->bytes, child);
        else if (guid_at(header->bytes, child.offset, extended_content_guid)) status = read_extended_content(tag, header->bytes, child);
        else continue;
        if (!status) return status.error();
        found = true;
    }
    for (const Object& child : header->extension_children) {
        Status status = ok();
        if (guid_at(header->bytes, child.offset, metadata_guid)) status = read_metadata_records(tag, header->bytes, child, metadata);
        else if (guid_at(header->bytes, child.offset, metadata_library_guid)) status = read_metadata_records(tag, header->bytes, child, library);
        else continue;
        if (!status) return status.error();
        found = true;
    }
    if (found) file.tags.push_back(std::move(tag));
    file.chapters = read_markers(*header);
    return file;
}

Status write_asf_tag(ByteTarget& target, ContainerType, const Tag& tag) {
    if (tag.type != TagType::Asf) return write_error("Attempted to write a tag to a format that does not support it");
    return write_asf(target, tag);
}

}  // namespace melotag::engine
