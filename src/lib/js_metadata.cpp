#include "js_metadata.h"

#include <algorithm>

#include "js_records.h"
#include "metadata_fields.h"
#include "util/field_table.h"
#include "napi/environment.h"
#include "napi/values.h"

namespace melotag {

using napi::OperationError;
using napi::Outcome;
using napi::put;

// The whole record from one call into JavaScript, below; nullopt where that cannot be used.
std::optional<Outcome<napi_value>> make_by_call(napi_env env, MetadataRecord& record);
std::optional<napi::OperationError> put_by_properties(napi_env env, napi_value o, MetadataFields&& full);

namespace {


// Properties in declaration order; an absent one gets no key at all.
Outcome<napi_value> make_properties(napi_env env, const PropertiesRecord& p) {
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if ((e = put(env, o, "container", napi::make_string(env, p.container)))) return std::move(*e);
    if (p.codec && (e = put(env, o, "codec", napi::make_string(env, *p.codec)))) return std::move(*e);
    if (p.lossless && (e = put(env, o, "lossless", napi::make_bool(env, *p.lossless)))) return std::move(*e);
    if (p.duration && (e = put(env, o, "duration", napi::make_double(env, *p.duration)))) return std::move(*e);
    if (p.duration_estimated && (e = put(env, o, "durationEstimated", napi::make_bool(env, true)))) return std::move(*e);
    if (p.bitrate && (e = put(env, o, "bitrate", napi::make_uint32(env, *p.bitrate)))) return std::move(*e);
    if (p.sample_rate && (e = put(env, o, "sampleRate", napi::make_uint32(env, *p.sample_rate)))) return std::move(*e);
    if (p.channels && (e = put(env, o, "channels", napi::make_uint32(env, *p.channels)))) return std::move(*e);
    if (p.bits_per_sample && (e = put(env, o, "bitsPerSample", napi::make_uint32(env, *p.bits_per_sample))))
        return std::move(*e);
    return object;
}

}  // namespace

Outcome<napi_value> make_metadata_object(napi_env env, MetadataRecord&& record) {
    if (auto made = make_by_call(env, record)) return std::move(*made);
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if ((e = put(env, o, "properties", make_properties(env, record.properties)))) return std::move(*e);
    if ((e = put(env, o, "tagTypes", napi::make_text_list(env, record.tag_types)))) return std::move(*e);
    if ((e = put(env, o, "tags", make_tags_object(env, std::move(record.tags))))) return std::move(*e);
    if ((e = put_by_properties(env, o, std::move(record.full)))) return std::move(*e);
    return object;
}

}  // namespace melotag

namespace melotag {

namespace {

// "musicbrainz.albumId" as its group and its own name.
struct FieldPath {
    std::string_view group, name;
};

FieldPath path_of(std::string_view full) {
    const size_t dot = full.find('.');
    if (dot == std::string_view::npos) return {{}, full};
    return {full.substr(0, dot), full.substr(dot + 1)};
}

Outcome<napi_value> make_field_value(napi_env env, const FieldRow& row, const FieldValue& value) {
    switch (row.kind) {
        case FieldKind::Text: return napi::make_string(env, value.text);
        case FieldKind::List: return napi::make_text_list(env, value.texts);
        case FieldKind::Number: return napi::make_uint32(env, value.number);
        case FieldKind::Boolean: return napi::make_bool(env, value.flag);
        case FieldKind::Pair: {
            auto object = napi::make_object(env);
            if (!object) return object;
            std::optional<OperationError> e;
            if (value.pair.no && (e = put(env, object.value(), "no", napi::make_uint32(env, *value.pair.no)))) return std::move(*e);
            if (value.pair.of && (e = put(env, object.value(), "of", napi::make_uint32(env, *value.pair.of)))) return std::move(*e);
            return object;
        }
    }
    return napi::make_undefined(env);
}

Outcome<napi_value> make_fields(napi_env env, const std::vector<FieldEntry>& fields) {
    auto object = napi::make_object(env);
    if (!object) return object;
    // Group objects, made when their first field comes.
    std::vector<std::pair<std::string_view, napi_value>> groups;
    for (const auto& entry : fields) {
        const FieldRow& row = field_table()[entry.row];
        const FieldPath path = path_of(row.name);
        napi_value target = object.value();
        if (!path.group.empty()) {
            auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == path.group; });
            if (found == groups.end()) {
                auto group = napi::make_object(env);
                if (!group) return group;
                if (auto e = napi::set_property(env, object.value(), path.group, group.value())) return std::move(*e);
                groups.emplace_back(path.group, group.value());
                target = group.value();
            } else {
                target = found->second;
            }
        }
        if (auto e = put(env, target, path.name, make_field_value(env, row, *entry.value))) return std::move(*e);
    }
    return object;
}

Outcome<napi_value> make_pictures(napi_env env, std::vector<PictureRecord>& pictures, bool with_bytes) {
    napi_value array = nullptr;
    if (napi_status s = napi_create_array_with_length(env, pictures.size(), &array); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Array");
    for (size_t i = 0; i < pictures.size(); ++i) {
        PictureRecord& p = pictures[i];
        auto object = napi::make_object(env);
        if (!object) return object;
        napi_value o = object.value();
        std::optional<OperationError> e;
        if ((e = put(env, o, "type", napi::make_string(env, picture_type_name(p.type))))) return std::move(*e);
        if ((e = put(env, o, "mimeType", napi::make_string(env, p.mime_type)))) return std::move(*e);
        if ((e = put(env, o, "description", napi::make_string(env, p.description)))) return std::move(*e);
        if (with_bytes && (e = put(env, o, "data", napi::make_result_buffer(env, std::move(p.data))))) return std::move(*e);
        if ((e = put(env, o, "size", napi::make_uint32(env, uint32_t(std::min<size_t>(p.size, UINT32_MAX)))))) return std::move(*e);
        if (p.width && (e = put(env, o, "width", napi::make_uint32(env, p.width)))) return std::move(*e);
        if (p.height && (e = put(env, o, "height", napi::make_uint32(env, p.height)))) return std::move(*e);
        if (napi_status s = napi_set_element(env, array, uint32_t(i), o); s != napi_ok)
            return napi::status_error(s, "Failed to set element with index `" + std::to_string(i) + "`");
    }
    return array;
}

Outcome<napi_value> make_native(napi_env env, std::vector<NativeRecord>& native) {
    napi_value array = nullptr;
    if (napi_status s = napi_create_array_with_length(env, native.size(), &array); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Array");
    for (size_t i = 0; i < native.size(); ++i) {
        NativeRecord& entry = native[i];
        auto object = napi::make_object(env);
        if (!object) return object;
        std::optional<OperationError> e;
        if ((e = put(env, object.value(), "key", napi::make_string(env, entry.key)))) return std::move(*e);
        auto value = entry.text ? napi::make_string(env, *entry.text)
                                : napi::make_result_buffer(env, std::move(entry.data).value_or(std::vector<uint8_t>()));
        if ((e = put(env, object.value(), "value", std::move(value)))) return std::move(*e);
        if (napi_status s = napi_set_element(env, array, uint32_t(i), object.value()); s != napi_ok)
            return napi::status_error(s, "Failed to set element with index `" + std::to_string(i) + "`");
    }
    return array;
}

// Input: each failure names its place ("on fields.composers[1]").
OperationError at(OperationError error, const std::string& place) { return std::move(error).with_suffix(" on " + place); }

Outcome<bool> is_null(napi_env env, napi_value value) {
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    return type.value() == napi_null;
}

Outcome<bool> is_array(napi_env env, napi_value value) {
    bool array = false;
    if (napi_status s = napi_is_array(env, value, &array); s != napi_ok)
        return napi::status_error(s, "Failed to check given napi value is array");
    return array;
}

// The elements of an array, each handed to `element` with its index.
template <class Each>
std::optional<OperationError> each_element(napi_env env, napi_value array, const std::string& place, Each element) {
    auto array_check = is_array(env, array);
    if (!array_check) return array_check.take_error();
    if (!array_check.value()) return at(napi::expected(env, array, napi_array_expected, "an array"), place);
    uint32_t length = 0;
    if (napi_status s = napi_get_array_length(env, array, &length); s != napi_ok)
        return napi::status_error(s, "Failed to get Array length");
    for (uint32_t i = 0; i < length; ++i) {
        napi_value item = nullptr;
        if (napi_status s = napi_get_element(env, array, i, &item); s != napi_ok)
            return napi::status_error(s, "Failed to get element with index `" + std::to_string(i) + "`");
        if (auto e = element(item, place + "[" + std::to_string(i) + "]")) return e;
    }
    return std::nullopt;
}

Outcome<FieldValue> read_field_value(napi_env env, const FieldRow& row, napi_value value, const std::string& place) {
    FieldValue out;
    switch (row.kind) {
        case FieldKind::Text: {
            auto text = napi::read_text(env, value);
            if (!text) return at(text.take_error(), place);
            out.text = text.take();
            return out;
        }
        case FieldKind::List: {
            auto e = each_element(env, value, place, [&](napi_value item, const std::string& where) -> std::optional<OperationError> {
                auto text = napi::read_text(env, item);
                if (!text) return at(text.take_error(), where);
                out.texts.push_back(text.take());
                return std::nullopt;
            });
            if (e) return std::move(*e);
            return out;
        }
        case FieldKind::Number: {
            auto number = napi::read_uint32(env, value);
            if (!number) return at(number.take_error(), place);
            out.number = number.take();
            return out;
        }
        case FieldKind::Boolean: {
            auto flag = napi::read_bool(env, value);
            if (!flag) return at(flag.take_error(), place);
            out.flag = flag.take();
            return out;
        }
        case FieldKind::Pair: {
            if (auto e = napi::expect_object(env, value)) return at(std::move(*e), place);
            for (auto [key, part] : {std::pair{"no", &out.pair.no}, std::pair{"of", &out.pair.of}}) {
                auto property = napi::read_property(env, value, key);
                if (!property) return at(property.take_error(), place);
                if (!property.value().present) continue;
                auto number = napi::read_uint32(env, property.value().value);
                if (!number) return at(number.take_error(), place + "." + key);
                *part = number.take();
            }
            return out;
        }
    }
    return out;
}

// Property names of an object, to refuse the ones no field has.
Outcome<std::vector<std::string>> own_names(napi_env env, napi_value object) {
    napi_value names = nullptr;
    if (napi_status s = napi_get_property_names(env, object, &names); s != napi_ok)
        return napi::status_error(s, "Failed to get property names");
    std::vector<std::string> out;
    auto e = each_element(env, names, "", [&](napi_value name, const std::string&) -> std::optional<OperationError> {
        auto text = napi::read_text(env, name);
        if (!text) return text.take_error();
        out.push_back(text.take());
        return std::nullopt;
    });
    if (e) return std::move(*e);
    return out;
}

bool names_a_field(std::string_view group, std::string_view name) {
    for (const auto& row : field_table()) {
        const FieldPath path = path_of(row.name);
        if (group.empty() ? (path.group.empty() ? path.name == name : path.group == name)
                          : (path.group == group && path.name == name))
            return true;
    }
    return false;
}

std::optional<OperationError> check_names(napi_env env, napi_value object, std::string_view group, const std::string& place) {
    auto names = own_names(env, object);
    if (!names) return names.take_error();
    for (const auto& name : names.value())
        if (!names_a_field(group, name))
            return napi::status_error(napi_invalid_arg, "Unknown field `" + name + "` on " + place);
    return std::nullopt;
}

std::optional<OperationError> read_fields(napi_env env, napi_value fields, ApiChanges& changes) {
    if (auto e = napi::expect_object(env, fields)) return at(std::move(*e), "fields");
    auto null_fields = is_null(env, fields);
    if (!null_fields) return null_fields.take_error();
    if (null_fields.value())
        return at(napi::expected(env, fields, napi_object_expected, "an object"), "fields");
    if (auto e = check_names(env, fields, {}, "fields")) return e;
    std::vector<std::string_view> checked_groups;
    for (size_t i = 0; i < field_table().size(); ++i) {
        const FieldRow& row = field_table()[i];
        const FieldPath path = path_of(row.name);
        napi_value holder = fields;
        std::string place = "fields.";
        if (!path.group.empty()) {
            auto group = napi::read_property(env, fields, path.group);
            if (!group) return group.take_error();
            if (!group.value().present) continue;
            place += std::string(path.group) + ".";
            auto null_group = is_null(env, group.value().value);
            if (!null_group) return null_group.take_error();
            auto object_check = napi::expect_object(env, group.value().value);
            if (object_check || null_group.value())
                return at(napi::expected(env, group.value().value, napi_object_expected, "an object"), "fields." + std::string(path.group));
            holder = group.value().value;
            if (std::find(checked_groups.begin(), checked_groups.end(), path.group) == checked_groups.end()) {
                checked_groups.push_back(path.group);
                if (auto e = check_names(env, holder, path.group, "fields." + std::string(path.group))) return e;
            }
        }
        place += std::string(path.name);
        auto property = napi::read_property(env, holder, path.name);
        if (!property) return at(property.take_error(), place);
        if (!property.value().present) continue;
        auto null_value = is_null(env, property.value().value);
        if (!null_value) return null_value.take_error();
        if (null_value.value()) {
            changes.fields.push_back({i, std::nullopt});
            continue;
        }
        auto value = read_field_value(env, row, property.value().value, place);
        if (!value) return value.take_error();
        changes.fields.push_back({i, value.take()});
    }
    return std::nullopt;
}

template <class T>
std::optional<OperationError> optional_text(napi_env env, napi_value object, const char* key, const std::string& place, T& out) {
    auto property = napi::read_property(env, object, key);
    if (!property) return at(property.take_error(), place);
    if (!property.value().present) return std::nullopt;
    auto text = napi::read_text(env, property.value().value);
    if (!text) return at(text.take_error(), place + "." + key);
    out = text.take();
    return std::nullopt;
}

std::optional<OperationError> read_picture(napi_env env, napi_value value, const std::string& place, ApiChanges& changes) {
    if (auto e = napi::expect_object(env, value)) return at(std::move(*e), place);
    PictureEntry<napi::InputBuffer> picture;
    std::string type = "front cover";
    if (auto e = optional_text(env, value, "type", place, type)) return e;
    auto known = picture_type_from_name(type);
    if (!known) return napi::status_error(napi_invalid_arg, "Unknown picture type '" + type + "' on " + place + ".type");
    picture.type = *known;
    auto data = napi::read_property(env, value, "data");
    if (!data) return at(data.take_error(), place);
    if (!data.value().present) return napi::status_error(napi_invalid_arg, "Missing field `data` on " + place);
    auto buffer = napi::InputBuffer::read(env, data.value().value);
    if (!buffer) return at(buffer.take_error(), place + ".data");
    picture.data = buffer.take();
    if (auto e = optional_text(env, value, "mimeType", place, picture.mime_type)) return e;
    if (auto e = optional_text(env, value, "description", place, picture.description)) return e;
    changes.pictures->push_back(std::move(picture));
    return std::nullopt;
}

std::optional<OperationError> read_native(napi_env env, napi_value value, const std::string& place, ApiChanges& changes) {
    if (auto e = napi::expect_object(env, value)) return at(std::move(*e), place);
    NativeEntry<napi::InputBuffer> entry;
    auto key = napi::read_property(env, value, "key");
    if (!key) return at(key.take_error(), place);
    if (!key.value().present) return napi::status_error(napi_invalid_arg, "Missing field `key` on " + place);
    auto key_text = napi::read_text(env, key.value().value);
    if (!key_text) return at(key_text.take_error(), place + ".key");
    entry.key = key_text.take();
    if (entry.key.empty()) return napi::status_error(napi_invalid_arg, "Expected a key, found an empty string on " + place + ".key");
    auto item = napi::read_property(env, value, "value");
    if (!item) return at(item.take_error(), place);
    if (!item.value().present) return napi::status_error(napi_invalid_arg, "Missing field `value` on " + place);
    const napi_value v = item.value().value;
    auto type = napi::type_of(env, v);
    if (!type) return type.take_error();
    if (type.value() == napi_string) {
        auto text = napi::read_text(env, v);
        if (!text) return at(text.take_error(), place + ".value");
        entry.text = text.take();
    } else if (type.value() != napi_null) {
        bool buffer = false;
        if (napi_is_buffer(env, v, &buffer) != napi_ok || !buffer)
            return at(napi::expected(env, v, napi_invalid_arg, "a string, a Buffer or null"), place + ".value");
        auto bytes = napi::InputBuffer::read(env, v);
        if (!bytes) return at(bytes.take_error(), place + ".value");
        entry.data = bytes.take();
    }
    changes.native.push_back(std::move(entry));
    return std::nullopt;
}

}  // namespace

namespace {

// The record assembled in JavaScript from one call: the properties come as fixed
// arguments (undefined when absent), then the tags object; the field names and kinds are in
// the function's source, and `codes` says (one UTF-16 unit each) which row each value
// belongs to, how many values a list has, which parts a pair has, and where the native
// items start. The tag types lead the values; `count` pictures of seven values each end them. Plain assignments, as napi_set_property
// makes them, in the order the property-by-property path makes them.
constexpr size_t fixed_arguments = 14;

const std::string& metadata_object_source() {
    static const std::string source = [] {
        std::string names, groups, kinds;
        for (const auto& row : field_table()) {
            const FieldPath path = path_of(row.name);
            // Appended piece by piece: `"'" + text` trips a false -Wrestrict in GCC 12.
            names.append("'").append(path.name).append("',");
            groups.append("'").append(path.group).append("',");
            kinds += std::to_string(int(row.kind)) + ",";
        }
        return "(function (container, codec, lossless, duration, estimated, bitrate, sampleRate, channels, bits,\n"
               "          types, tags, codes, count, u, ...v) {\n"
               "  const N = [" + names + "], G = [" + groups + "], K = [" + kinds + "];\n"
               "  const o = {}, p = {};\n"
               "  p.container = container;\n"
               "  if (codec !== u) p.codec = codec;\n"
               "  if (lossless !== u) p.lossless = lossless;\n"
               "  if (duration !== u) p.duration = duration;\n"
               "  if (estimated !== u) p.durationEstimated = estimated;\n"
               "  if (bitrate !== u) p.bitrate = bitrate;\n"
               "  if (sampleRate !== u) p.sampleRate = sampleRate;\n"
               "  if (channels !== u) p.channels = channels;\n"
               "  if (bits !== u) p.bitsPerSample = bits;\n"
               "  o.properties = p;\n"
               "  const tagTypes = [];\n"
               "  let a = 0, i = 0;\n"
               "  for (; a < types; a++) tagTypes.push(v[a]);\n"
               "  o.tagTypes = tagTypes;\n"
               "  o.tags = tags;\n"
               "  const fields = {};\n"
               "  for (; i < codes.length; i++) {\n"
               "    const r = codes.charCodeAt(i);\n"
               "    if (r === 0xFFFF) break;\n"
               "    let value;\n"
               "    if (K[r] === " + std::to_string(int(FieldKind::List)) + ") { const n = codes.charCodeAt(++i); value = v.slice(a, a + n); a += n; }\n"
               "    else if (K[r] === " + std::to_string(int(FieldKind::Pair)) + ") {\n"
               "      const m = codes.charCodeAt(++i); value = {};\n"
               "      if (m & 1) value.no = v[a++];\n"
               "      if (m & 2) value.of = v[a++];\n"
               "    } else value = v[a++];\n"
               "    if (G[r]) { let g = fields[G[r]]; if (g === undefined) { g = {}; fields[G[r]] = g; } g[N[r]] = value; }\n"
               "    else fields[N[r]] = value;\n"
               "  }\n"
               "  const pictures = [], native = [], end = v.length - 7 * count;\n"
               "  while (a < end) { const item = {}; item.key = v[a++]; item.value = v[a++]; native.push(item); }\n"
               "  for (let k = 0; k < count; k++) {\n"
               "    const q = {};\n"
               "    q.type = v[a++]; q.mimeType = v[a++]; q.description = v[a++];\n"
               "    const data = v[a++], size = v[a++], width = v[a++], height = v[a++];\n"
               "    if (data !== u) q.data = data;\n"
               "    q.size = size;\n"
               "    if (width !== u) q.width = width;\n"
               "    if (height !== u) q.height = height;\n"
               "    pictures.push(q);\n"
               "  }\n"
               "  o.fields = fields;\n"
               "  o.pictures = pictures;\n"
               "  o.native = native;\n"
               "  return o;\n"
               "})";
    }();
    return source;
}

// Beyond this many values the record goes property by property instead.
constexpr size_t most_arguments = 4096;

}  // namespace

std::optional<OperationError> put_by_properties(napi_env env, napi_value o, MetadataFields&& full) {
    std::optional<OperationError> e;
    if ((e = put(env, o, "fields", make_fields(env, full.fields)))) return e;
    if ((e = put(env, o, "pictures", make_pictures(env, full.pictures, full.picture_bytes)))) return e;
    return put(env, o, "native", make_native(env, full.native));
}

std::optional<Outcome<napi_value>> make_by_call(napi_env env, MetadataRecord& record) {
    MetadataFields& full = record.full;
    napi::Environment* environment = napi::Environment::current();
    napi_value build = environment && environment->env() == env ? environment->compiled_function(metadata_object_source()) : nullptr;
    size_t count = 2 * full.native.size() + record.tag_types.size() + 7 * full.pictures.size();
    for (const auto& entry : full.fields) count += entry.value->texts.size() + 2;
    if (!build || count > most_arguments) return std::nullopt;

    auto undefined = napi::make_undefined(env);
    if (!undefined) return undefined;
    const napi_value u = undefined.value();
    std::vector<napi_value> argv(fixed_arguments, u);
    argv.reserve(fixed_arguments + count);
    std::u16string codes;
    auto add = [&](Outcome<napi_value>&& value) -> std::optional<OperationError> {
        if (!value) return value.take_error();
        argv.push_back(value.value());
        return std::nullopt;
    };
    // A field's text is most often a native item's value too: a string already made is
    // passed again (strings have no identity in JavaScript). The first few are kept, so
    // that a long list costs no more than before.
    std::vector<std::pair<std::string_view, napi_value>> texts;
    auto text = [&](const std::string& value) -> Outcome<napi_value> {
        for (const auto& [made, string] : texts)
            if (made == value) return string;
        auto string = napi::make_string(env, value);
        if (string && texts.size() < 64) texts.emplace_back(value, string.value());
        return string;
    };
    auto fixed = [&](size_t at, Outcome<napi_value>&& value) -> std::optional<OperationError> {
        if (!value) return value.take_error();
        argv[at] = value.value();
        return std::nullopt;
    };
    // Values are made in the order the property-by-property path makes them.
    const PropertiesRecord& p = record.properties;
    std::optional<OperationError> e;
    if ((e = fixed(0, napi::make_string(env, p.container)))) return std::move(*e);
    if (p.codec && (e = fixed(1, napi::make_string(env, *p.codec)))) return std::move(*e);
    if (p.lossless && (e = fixed(2, napi::make_bool(env, *p.lossless)))) return std::move(*e);
    if (p.duration && (e = fixed(3, napi::make_double(env, *p.duration)))) return std::move(*e);
    if (p.duration_estimated && (e = fixed(4, napi::make_bool(env, true)))) return std::move(*e);
    if (p.bitrate && (e = fixed(5, napi::make_uint32(env, *p.bitrate)))) return std::move(*e);
    if (p.sample_rate && (e = fixed(6, napi::make_uint32(env, *p.sample_rate)))) return std::move(*e);
    if (p.channels && (e = fixed(7, napi::make_uint32(env, *p.channels)))) return std::move(*e);
    if (p.bits_per_sample && (e = fixed(8, napi::make_uint32(env, *p.bits_per_sample)))) return std::move(*e);
    if ((e = fixed(9, napi::make_uint32(env, uint32_t(record.tag_types.size()))))) return std::move(*e);
    for (const auto& type : record.tag_types)
        if ((e = add(napi::make_string(env, type)))) return std::move(*e);
    if ((e = fixed(10, make_tags_object(env, std::move(record.tags))))) return std::move(*e);
    for (const auto& entry : full.fields) {
        const FieldRow& row = field_table()[entry.row];
        const FieldValue& value = *entry.value;
        codes.push_back(char16_t(entry.row));
        switch (row.kind) {
            case FieldKind::Text: e = add(text(value.text)); break;
            case FieldKind::Number: e = add(napi::make_uint32(env, value.number)); break;
            case FieldKind::Boolean: e = add(napi::make_bool(env, value.flag)); break;
            case FieldKind::List:
                // Fewer than most_arguments values: the count fits one unit.
                codes.push_back(char16_t(value.texts.size()));
                for (const auto& each : value.texts)
                    if ((e = add(text(each)))) break;
                break;
            case FieldKind::Pair:
                codes.push_back(char16_t((value.pair.no ? 1 : 0) | (value.pair.of ? 2 : 0)));
                if (value.pair.no && (e = add(napi::make_uint32(env, *value.pair.no)))) break;
                if (value.pair.of) e = add(napi::make_uint32(env, *value.pair.of));
                break;
        }
        if (e) return std::move(*e);
    }
    codes.push_back(char16_t(0xFFFF));
    for (auto& entry : full.native) {
        if ((e = add(napi::make_string(env, entry.key)))) return std::move(*e);
        if ((e = add(entry.text ? text(*entry.text)
                                : napi::make_result_buffer(env, std::move(entry.data).value_or(std::vector<uint8_t>())))))
            return std::move(*e);
    }
    napi_value code_string = nullptr;
    if (napi_status s = napi_create_string_utf16(env, codes.data(), codes.size(), &code_string); s != napi_ok)
        return napi::status_error(s, "Failed to create napi string");
    argv[11] = code_string;
    if ((e = fixed(12, napi::make_uint32(env, uint32_t(full.pictures.size()))))) return std::move(*e);
    for (auto& picture : full.pictures) {
        if ((e = add(napi::make_string(env, picture_type_name(picture.type))))) return std::move(*e);
        if ((e = add(napi::make_string(env, picture.mime_type)))) return std::move(*e);
        if ((e = add(napi::make_string(env, picture.description)))) return std::move(*e);
        if ((e = full.picture_bytes ? add(napi::make_result_buffer(env, std::move(picture.data))) : add(u))) return std::move(*e);
        if ((e = add(napi::make_uint32(env, uint32_t(std::min<size_t>(picture.size, UINT32_MAX)))))) return std::move(*e);
        if ((e = picture.width ? add(napi::make_uint32(env, picture.width)) : add(u))) return std::move(*e);
        if ((e = picture.height ? add(napi::make_uint32(env, picture.height)) : add(u))) return std::move(*e);
    }
    napi_value object = nullptr;
    // Fails only when an assignment throws (a setter on Object.prototype): that exception
    // stays pending and wins over this error.
    if (napi_status s = napi_call_function(env, u, build, argv.size(), argv.data(), &object); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Object");
    return object;
}

Outcome<ReadOptions> read_read_options(napi_env env, napi_value value) {
    ReadOptions options;
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    if (type.value() == napi_undefined) return options;
    if (auto e = napi::expect_object(env, value); e || type.value() == napi_null)
        return at(napi::expected(env, value, napi_object_expected, "an object"), "options");
    auto pictures = napi::read_property(env, value, "pictures");
    if (!pictures) return pictures.take_error();
    if (pictures.value().present) {
        auto flag = napi::read_bool(env, pictures.value().value);
        if (!flag) return at(flag.take_error(), "options.pictures");
        options.picture_bytes = flag.take();
    }
    return options;
}

Outcome<uint8_t> read_write_options(napi_env env, napi_value value) {
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    if (type.value() == napi_undefined) return uint8_t(4);
    if (auto e = napi::expect_object(env, value); e || type.value() == napi_null)
        return at(napi::expected(env, value, napi_object_expected, "an object"), "options");
    auto version = napi::read_property(env, value, "id3v2Version");
    if (!version) return version.take_error();
    if (!version.value().present) return uint8_t(4);
    auto number = napi::read_uint32(env, version.value().value);
    if (!number || (number.value() != 3 && number.value() != 4))
        return at(napi::expected(env, version.value().value, napi_invalid_arg, "3 or 4"), "options.id3v2Version");
    return uint8_t(number.value());
}

Outcome<ApiChanges> read_changes(napi_env env, napi_value value) {
    ApiChanges changes;
    if (auto e = napi::expect_object(env, value)) return at(std::move(*e), "changes");
    auto fields = napi::read_property(env, value, "fields");
    if (!fields) return fields.take_error();
    if (fields.value().present)
        if (auto e = read_fields(env, fields.value().value, changes)) return std::move(*e);
    auto pictures = napi::read_property(env, value, "pictures");
    if (!pictures) return pictures.take_error();
    if (pictures.value().present) {
        changes.pictures.emplace();
        auto e = each_element(env, pictures.value().value, "pictures", [&](napi_value item, const std::string& place) {
            return read_picture(env, item, place, changes);
        });
        if (e) return std::move(*e);
    }
    auto native = napi::read_property(env, value, "native");
    if (!native) return native.take_error();
    if (native.value().present) {
        auto e = each_element(env, native.value().value, "native", [&](napi_value item, const std::string& place) {
            return read_native(env, item, place, changes);
        });
        if (e) return std::move(*e);
    }
    return changes;
}

ChangesRecord owned_changes(ApiChanges&& changes, uint8_t id3v2_version) {
    ChangesRecord out;
    out.fields = std::move(changes.fields);
    out.id3v2_version = id3v2_version;
    if (changes.pictures) {
        out.pictures.emplace();
        for (auto& picture : *changes.pictures) {
            out.pictures->push_back({picture.type, std::move(picture.mime_type), std::move(picture.description),
                                     {}, picture.data.size(), 0, 0});
            out.pictures->back().data = picture.data.take();
        }
    }
    for (auto& entry : changes.native) {
        NativeRecord record{std::move(entry.key), std::move(entry.text), std::nullopt};
        if (entry.data) {
            record.data = entry.data->take();
        }
        out.native.push_back(std::move(record));
    }
    return out;
}

}  // namespace melotag
