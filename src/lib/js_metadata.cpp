/*
 * Turns metadata records into JavaScript objects and JavaScript arguments into changes and
 * options. On the way out, make_metadata_object first tries make_by_call, which packs the record
 * into one call of a compiled JavaScript function, and falls back to setting properties one at a
 * time; both ways must give the same keys in the same order. On the way in, read_changes validates
 * the argument into ApiChanges, whose bytes are still InputBuffers, and owned_changes then makes
 * the record that the write operation takes. Binary data is moved rather than copied on the way
 * out, so a record can be converted once.
 */
#include "js_metadata.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "js_input.h"
#include "js_known_keys.h"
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
// Takes the fields as an rvalue because the bytes of pictures and native items are moved into
// Buffers.
std::optional<napi::OperationError> put_by_properties(napi_env env, napi_value o, MetadataFields&& full);

Outcome<napi_value> make_picture_object(napi_env env, PictureRecord& p, bool with_bytes) {
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if ((e = put(env, o, "type", napi::make_string(env, picture_type_name(p.type))))) return std::move(*e);
    if ((e = put(env, o, "mimeType", napi::make_string(env, p.mime_type)))) return std::move(*e);
    if ((e = put(env, o, "description", napi::make_string(env, p.description)))) return std::move(*e);
    // Moves the bytes out of the picture. The size below comes from `p.size`, not from the vector,
    // so it stays right after the move and is also given when the bytes are left out.
    if (with_bytes && (e = put(env, o, "data", napi::make_result_buffer(env, std::move(p.data))))) return std::move(*e);
    // Capped instead of truncated: a size of 5,000,000,000 is reported as 4294967295, where a bare
    // cast would give 705032704.
    if ((e = put(env, o, "size", napi::make_uint32(env, uint32_t(std::min<size_t>(p.size, UINT32_MAX)))))) return std::move(*e);
    // Here 0 means "not known" and gives no key; width and height are tested apart, so one may
    // appear without the other.
    if (p.width && (e = put(env, o, "width", napi::make_uint32(env, p.width)))) return std::move(*e);
    if (p.height && (e = put(env, o, "height", napi::make_uint32(env, p.height)))) return std::move(*e);
    return object;
}


namespace {


// Properties in declaration order; an absent one gets no key at all.
Outcome<napi_value> make_properties(napi_env env, const PropertiesRecord& p) {
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if ((e = put(env, o, "container", napi::make_string(env, p.container)))) return std::move(*e);
    if (p.codec && (e = put(env, o, "codec", napi::make_string(env, *p.codec)))) return std::move(*e);
    // The tests in this function ask whether a value is there, not what it is: a lossless of false
    // or a duration of 0 still gets its key. `durationEstimated` differs, as it is written as true
    // or left out.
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

namespace {

// Declared ahead because put_other_tags needs them before their definitions. Both take non-const
// references since they move bytes out of the entries.
Outcome<napi_value> make_pictures(napi_env env, std::vector<PictureRecord>& pictures, bool with_bytes);
Outcome<napi_value> make_native(napi_env env, std::vector<NativeRecord>& native);

// `otherTags`: each tag but the primary one, with its own items and pictures.
std::optional<OperationError> put_other_tags(napi_env env, napi_value object, MetadataRecord& record, bool picture_bytes) {
    // The array is set even when there are no other tags, so a full record has the key in any
    // case.
    napi_value array = nullptr;
    if (napi_status s = napi_create_array_with_length(env, record.other_tags.size(), &array); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Array");
    for (size_t i = 0; i < record.other_tags.size(); ++i) {
        OtherTagRecord& tag = record.other_tags[i];
        auto made = napi::make_object(env);
        if (!made) return made.take_error();
        std::optional<OperationError> e;
        if ((e = put(env, made.value(), "type", napi::make_string(env, tag.type)))) return e;
        if ((e = put(env, made.value(), "native", make_native(env, tag.native)))) return e;
        if ((e = put(env, made.value(), "pictures", make_pictures(env, tag.pictures, picture_bytes)))) return e;
        if (napi_status s = napi_set_element(env, array, uint32_t(i), made.value()); s != napi_ok)
            return napi::status_error(s, "Failed to set element with index `" + std::to_string(i) + "`");
    }
    return napi::set_property(env, object, "otherTags", array);
}

// What the full record has beyond the fields, pictures and native items.
std::optional<OperationError> put_full_rest(napi_env env, napi_value object, MetadataRecord& record, bool picture_bytes) {
    // Chapters go in before the other tags; the order of these calls is the order of the keys in
    // the object.
    if (auto e = put_chapters(env, object, record, picture_bytes)) return e;
    return put_other_tags(env, object, record, picture_bytes);
}

}  // namespace

Outcome<napi_value> make_metadata_object(napi_env env, MetadataRecord&& record) {
    // Kept in a local because record.full is given away as an rvalue further down, before
    // put_full_rest needs the flag.
    const bool picture_bytes = record.full.picture_bytes;
    // Three results are possible: no value means the call was not used and the record is still
    // whole, so the slower way below can start afresh; a failed Outcome is final and is returned;
    // a made object gets its chapters and other tags added here, since the compiled function does
    // not know them.
    if (auto made = make_by_call(env, record)) {
        if (*made && record.with_full)
            if (auto e = put_full_rest(env, made->value(), record, picture_bytes)) return std::move(*e);
        return std::move(*made);
    }
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    // The order of the puts fixes the order of the keys: properties, tagTypes, tags, then fields,
    // pictures and native. The compiled function assigns them in this order too, so a change here
    // needs the same change there.
    if ((e = put(env, o, "properties", make_properties(env, record.properties)))) return std::move(*e);
    if ((e = put(env, o, "tagTypes", napi::make_text_list(env, record.tag_types)))) return std::move(*e);
    if ((e = put(env, o, "tags", make_tags_object(env, std::move(record.tags))))) return std::move(*e);
    if (record.with_full && (e = put_by_properties(env, o, std::move(record.full)))) return std::move(*e);
    if (record.with_full && (e = put_full_rest(env, o, record, picture_bytes))) return std::move(*e);
    return object;
}

}  // namespace melotag

namespace melotag {

namespace {

// "musicbrainz.albumId" as its group and its own name.
struct FieldPath {
    // Views into the name that was split, so they live as long as that name; an empty `group`
    // marks a top-level field.
    std::string_view group, name;
};

// Splits at the first dot: "musicbrainz.albumId" gives "musicbrainz" and "albumId", "title" gives
// an empty group and "title".
FieldPath path_of(std::string_view full) {
    const size_t dot = full.find('.');
    if (dot == std::string_view::npos) return {{}, full};
    return {full.substr(0, dot), full.substr(dot + 1)};
}

// The row's kind says which member of the value counts; the others are not looked at. A pair gets
// a key per half that is set, so number 3 without a total becomes {no: 3}.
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
            // Looks the group up among those already made. A group is attached to the object when
            // its first field comes and filled afterwards, which works because the napi_value
            // refers to the same JavaScript object. So the group's place among the keys is that of
            // its first field, even when its fields do not follow each other.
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
        // The value is dereferenced without a test, so each entry must hold one. Entries without a
        // value, as read_fields makes them for null, belong to changes and must not get here.
        if (auto e = put(env, target, path.name, make_field_value(env, row, *entry.value))) return std::move(*e);
    }
    return object;
}

Outcome<napi_value> make_pictures(napi_env env, std::vector<PictureRecord>& pictures, bool with_bytes) {
    napi_value array = nullptr;
    if (napi_status s = napi_create_array_with_length(env, pictures.size(), &array); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Array");
    // With `with_bytes` set, this empties the data of each picture as it goes.
    for (size_t i = 0; i < pictures.size(); ++i) {
        auto object = make_picture_object(env, pictures[i], with_bytes);
        if (!object) return object;
        if (napi_status s = napi_set_element(env, array, uint32_t(i), object.value()); s != napi_ok)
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
        // Text wins over data. An item with neither becomes an empty Buffer, so `value` is present
        // whatever the item holds; make_by_call makes the same choice.
        auto value = entry.text ? napi::make_string(env, *entry.text)
                                : napi::make_result_buffer(env, std::move(entry.data).value_or(std::vector<uint8_t>()));
        if ((e = put(env, object.value(), "value", std::move(value)))) return std::move(*e);
        if (napi_status s = napi_set_element(env, array, uint32_t(i), object.value()); s != napi_ok)
            return napi::status_error(s, "Failed to set element with index `" + std::to_string(i) + "`");
    }
    return array;
}


// Reads the value as the row's kind asks and fills that one member. Null is not handled here:
// read_fields takes it out before.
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
            // The callback names the element, as in fields.composers[1], so the error is passed on
            // below without adding `place` again. An empty array is a valid value with no texts,
            // which is not the same as null.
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
            // Either half may be missing: {no: 3} sets one optional and leaves the other unset,
            // and an empty object sets neither. A bad half is reported with its key, such as
            // ".of", after the field's place.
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
    // napi_get_property_names lists enumerable string names and, unlike the own-keys call in
    // refuse_unknown_keys, also those inherited from the prototype chain.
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

// With an empty `group` this accepts top-level fields and the names of groups, as both are keys of
// `fields` itself; with a group it accepts the fields inside it. So ("", "musicbrainz") and
// ("musicbrainz", "albumId") both match through the row "musicbrainz.albumId".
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

// Walks the field table and not the object's keys, so the changes come out in table order whatever
// order the caller wrote, with at most one entry per row. An entry stores the row's index, the
// same number make_fields uses to find the row again.
std::optional<OperationError> read_fields(napi_env env, napi_value fields, ApiChanges& changes) {
    if (auto e = napi::expect_object(env, fields)) return at(std::move(*e), "fields");
    auto null_fields = is_null(env, fields);
    if (!null_fields) return null_fields.take_error();
    if (null_fields.value())
        return at(napi::expected(env, fields, napi_object_expected, "an object"), "fields");
    // Has to be done apart from the loop: the loop looks up the names it knows and would pass over
    // a misspelt one without a word.
    if (auto e = check_names(env, fields, {}, "fields")) return e;
    std::vector<std::string_view> checked_groups;
    for (size_t i = 0; i < field_table().size(); ++i) {
        const FieldRow& row = field_table()[i];
        const FieldPath path = path_of(row.name);
        napi_value holder = fields;
        std::string place = "fields.";
        if (!path.group.empty()) {
            // Runs for each row of the group, so the group is fetched and tested again per row; an
            // absent group skips its rows one by one.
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
            // The names inside a group are checked on its first row and then remembered, so that a
            // group of ten rows is not scanned ten times.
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
            // Null is recorded as an entry without a value. An absent key records nothing, so the
            // two stay distinct for the code that applies the changes.
            changes.fields.push_back({i, std::nullopt});
            continue;
        }
        auto value = read_field_value(env, row, property.value().value, place);
        if (!value) return value.take_error();
        changes.fields.push_back({i, value.take()});
    }
    return std::nullopt;
}

// Objects only: null and undefined go on to raise the host's own TypeError when read.
std::optional<OperationError> checked_keys(napi_env env, napi_value value, ArgumentObject object, const std::string& place) {
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    // Functions are let through to the key check because they are objects in JavaScript and can
    // carry properties.
    if (type.value() != napi_object && type.value() != napi_function) return std::nullopt;
    return refuse_unknown_keys(env, value, object, place);
}

}  // namespace

// Shared by the `pictures` list and the chapters' `picture`. Keys are checked first; `data` is
// required, the other parts are optional. Errors carry the full place, so callers return them as
// they are.
Outcome<PictureEntry<napi::InputBuffer>> read_picture_entry(napi_env env, napi_value value, const std::string& place) {
    if (auto e = napi::expect_object(env, value)) return at(std::move(*e), place);
    if (auto e = checked_keys(env, value, ArgumentObject::Picture, place)) return std::move(*e);
    PictureEntry<napi::InputBuffer> picture;
    // The default for a picture without a type: optional_text leaves the string alone when the key
    // is absent, and the name then goes through the same lookup as one from the caller.
    std::string type = "front cover";
    if (auto e = optional_text(env, value, "type", place, type)) return std::move(*e);
    auto known = picture_type_from_name(type);
    if (!known) return napi::status_error(napi_invalid_arg, "Unknown picture type '" + type + "' on " + place + ".type");
    picture.type = *known;
    auto data = napi::read_property(env, value, "data");
    if (!data) return at(data.take_error(), place);
    if (!data.value().present) return napi::status_error(napi_invalid_arg, "Missing field `data` on " + place);
    auto buffer = napi::InputBuffer::read(env, data.value().value);
    if (!buffer) return at(buffer.take_error(), place + ".data");
    picture.data = buffer.take();
    if (auto e = optional_text(env, value, "mimeType", place, picture.mime_type)) return std::move(*e);
    if (auto e = optional_text(env, value, "description", place, picture.description)) return std::move(*e);
    return picture;
}

namespace {

std::optional<OperationError> read_picture(napi_env env, napi_value value, const std::string& place, ApiChanges& changes) {
    auto picture = read_picture_entry(env, value, place);
    if (!picture) return picture.take_error();
    // changes.pictures must hold a list already: read_changes creates it before walking the array,
    // and using the unset optional here would be undefined behaviour.
    changes.pictures->push_back(picture.take());
    return std::nullopt;
}

std::optional<OperationError> read_native(napi_env env, napi_value value, const std::string& place, ApiChanges& changes) {
    if (auto e = napi::expect_object(env, value)) return at(std::move(*e), place);
    if (auto e = checked_keys(env, value, ArgumentObject::NativeEntry, place)) return e;
    NativeEntry<napi::InputBuffer> entry;
    auto key = napi::read_property(env, value, "key");
    if (!key) return at(key.take_error(), place);
    if (!key.value().present) return napi::status_error(napi_invalid_arg, "Missing field `key` on " + place);
    auto key_text = napi::read_text(env, key.value().value);
    if (!key_text) return at(key_text.take_error(), place + ".key");
    entry.key = key_text.take();
    // An empty key is refused here, apart from a missing one, so that the message tells which of
    // the two it was.
    if (entry.key.empty()) return napi::status_error(napi_invalid_arg, "Expected a key, found an empty string on " + place + ".key");
    auto item = napi::read_property(env, value, "value");
    if (!item) return at(item.take_error(), place);
    if (!item.value().present) return napi::status_error(napi_invalid_arg, "Missing field `value` on " + place);
    const napi_value v = item.value().value;
    auto type = napi::type_of(env, v);
    if (!type) return type.take_error();
    // Three forms are accepted and told apart by which member is set: a string sets `text`, a
    // Buffer sets `data`, and null sets neither. owned_changes keeps that distinction.
    if (type.value() == napi_string) {
        auto text = napi::read_text(env, v);
        if (!text) return at(text.take_error(), place + ".value");
        entry.text = text.take();
    } else if (type.value() != napi_null) {
        bool buffer = false;
        // Tested before InputBuffer::read so that a number or a plain object is refused with a
        // message naming all three forms.
        if (napi_is_buffer(env, v, &buffer) != napi_ok || !buffer)
            return at(napi::expected(env, v, napi_invalid_arg, "a string, a Buffer or null"), place + ".value");
        auto bytes = napi::InputBuffer::read(env, v);
        if (!bytes) return at(bytes.take_error(), place + ".value");
        entry.data = bytes.take();
    }
    // Entries keep the caller's order, and a key given twice stays as two entries.
    changes.native.push_back(std::move(entry));
    return std::nullopt;
}

}  // namespace

namespace {

// The record assembled in JavaScript from one call. Its arguments: the tags object's
// (js_records.h); `codes`, a string of UTF-16 units holding every number the record has
// but the field values (the layout is the Code enum below); the codec where it is no
// known name; and the values: the tags' names, the tag types that are no known name, the
// field values, the native items' keys and values, and seven values per picture. After
// the header, `codes` says which row each field value belongs to, how many values a list
// has and which parts a pair has, and ends the fields with 0xFFFF. Plain assignments, as
// napi_set_property makes them, in the order the property-by-property path makes them.
constexpr size_t fixed_arguments = tags_fixed_arguments + 2;

// Where each number stands in `codes`; the 32-bit ones take two units, low first.
enum Code : size_t {
    // With four units for the duration and two for each 32-bit number, the header positions are:
    // duration 3 to 6, bitrate 7, sample rate 9, channels 11, bits 13, names 15, pictures 16 and
    // the tag type count 17. The tag types' own units start at 18. Both sides use these
    // enumerators, so inserting one moves the C++ and the JavaScript together.
    flags,         // a Flag bit per part present
    container_at,  // index into S
    codec_at,      // index into S, when Flag::known_codec
    duration_at,   // four units: the double's bits as the machine stores them
    bitrate_at = duration_at + 4,
    sample_rate_at = bitrate_at + 2,
    channels_at = sample_rate_at + 2,
    bits_at = channels_at + 2,
    names_at = bits_at + 2,  // how many names of the tags lead the values
    pictures_at,             // how many pictures end them
    tag_types_at,            // the count, then an index into S per tag type (0xFFFF: the next value)
};

// The bits share one 16-bit unit, so a flag above 32768 would not fit. `is_lossless` and
// `known_codec` have meaning beside `has_lossless` and `has_codec`, as the reader looks at them
// inside those tests.
enum Flag : uint16_t {
    has_codec = 1,
    known_codec = 2,
    has_lossless = 4,
    is_lossless = 8,
    has_duration = 16,
    estimated = 32,
    has_bitrate = 64,
    has_sample_rate = 128,
    has_channels = 256,
    has_bits = 512,
    with_full = 1024,
};

// Names the record often holds, passed as their index: "MPEG", "ID3v2.4", "FLAC", ...
const std::vector<std::string>& known_names() {
    // Built once, on first use. The same vector fills the JavaScript table S and the lookup in
    // known_name, so an index means the same name on both sides and the order may change freely.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // Counts through the container types until one has no name. This relies on their values
        // running from 0 without a gap: a nameless one in the middle would cut off those after it.
        for (int type = 0;; ++type) {
            const std::string_view name = container_name(engine::ContainerType(type));
            if (name.empty()) break;
            out.emplace_back(name);
        }
        // Names that came in as container names are skipped, so each name has one index.
        for (const char* name : {"ID3v2.2", "ID3v2.3", "ID3v2.4", "ID3v1", "APE", "Vorbis Comment", "MP4", "RIFF INFO",
                                 "AIFF text", "ASF", "Matroska", "MPEG-1 Layer 3", "MPEG-2 Layer 3", "MPEG-2.5 Layer 3",
                                 "MPEG-1 Layer 2", "AAC LC", "HE-AAC", "HE-AACv2", "ALAC", "Vorbis", "Opus", "Speex",
                                 "PCM", "IEEE float", "Monkey's Audio", "Musepack SV7", "Musepack SV8", "WavPack"})
            if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
        return out;
    }();
    return names;
}

// A table of 256 slots by a hash of the length and three letters: cheaper than hashing
// every byte, and the names differ there.
size_t name_slot(std::string_view text) {
    // An empty text has no first or last letter to read, so it gets a fixed slot.
    if (text.empty()) return 0;
    // "MP4" gives 3 * 31 + 77 * 7 + 80 * 3 + 52 = 924, and 924 & 255 is slot 156. The casts to
    // uint8_t keep bytes above 127 from counting as negative where char is signed.
    return (text.size() * 31 + uint8_t(text[0]) * 7 + uint8_t(text[text.size() / 2]) * 3 + uint8_t(text.back())) & 255;
}

// Finds a name's index in known_names, or nothing. The table is filled once, and filling and
// lookup must step through the slots in the same way.
std::optional<uint32_t> known_name(std::string_view text) {
    static const auto slots = [] {
        // Each slot holds the index + 1 of a name, 0 when free; a taken slot passes to the next.
        std::array<uint16_t, 256> out{};
        const auto& names = known_names();
        for (size_t i = 0; i < names.size(); ++i) {
            size_t slot = name_slot(names[i]);
            while (out[slot]) slot = (slot + 1) & 255;
            // Stored plus one so that index 0 differs from a free slot; the lookup takes the one
            // off again.
            out[slot] = uint16_t(i + 1);
        }
        return out;
    }();
    const auto& names = known_names();
    // Different names can share a slot, so the whole text is compared and a miss moves on,
    // wrapping from 255 to 0. A free slot ends the search, which means the table must keep at
    // least one: with 256 names or more, filling it or looking up an unknown name would not end.
    for (size_t slot = name_slot(text); slots[slot]; slot = (slot + 1) & 255)
        if (names[slots[slot] - 1] == text) return uint32_t(slots[slot] - 1);
    return std::nullopt;
}

// Writes the JavaScript that rebuilds the record from make_by_call's arguments. Flags, positions,
// kinds and names are spliced in from the C++ definitions, so what has to be kept in step by hand
// is the order in which values are added and read.
const std::string& metadata_object_source() {
    static const std::string source = [] {
        std::string names, groups, kinds, known;
        for (const auto& row : field_table()) {
            // N, G and K get an element per row of the field table, so the row number in `codes`
            // finds a field's name, group and kind. A top-level field has '' as its group, which
            // is false in JavaScript.
            const FieldPath path = path_of(row.name);
            // Appended piece by piece: `"'" + text` trips a false -Wrestrict in GCC 12.
            names.append("'").append(path.name).append("',");
            groups.append("'").append(path.group).append("',");
            kinds += std::to_string(int(row.kind)) + ",";
        }
        // The names hold no quote but the apostrophe of "Monkey's Audio".
        for (const auto& name : known_names()) known.append("\"").append(name).append("\",");
        // Joins two units, low first, by multiplying and not by shifting: a JavaScript shift gives
        // a signed 32-bit number, so a high unit of 32768 would turn 2147483648 into a negative.
        auto number = [](size_t at) {
            return std::string("codes.charCodeAt(").append(std::to_string(at)).append(") + codes.charCodeAt(")
                .append(std::to_string(at + 1)).append(") * 65536");
        };
        auto flag = [](Flag f) { return std::to_string(int(f)); };
        // An outer function runs once and returns the inner one, so the tables and the two typed
        // arrays are made once and not per record.
        std::string text = "(() => {\n  const tagsObject = function (";
        text.append(tags_object_parameters()).append(", names) {").append(tags_object_statements()).append("  };\n");
        text.append("  const N = [").append(names).append("], G = [").append(groups).append("], K = [").append(kinds);
        text.append("], S = [").append(known).append("];\n");
        // Two views of the same eight bytes: writing the four units into H makes F[0] the double
        // they came from, without parsing a decimal text.
        text.append("  const F = new Float64Array(1), H = new Uint16Array(F.buffer);\n");
        text.append("  return function (").append(tags_object_parameters()).append(", codes, codec, ...v) {\n");
        // `v` begins with the tags' names, so the whole of it is passed as `names`. The main body
        // then starts its own reading after them.
        text.append("  const tags = tagsObject(").append(tags_object_parameters()).append(", v);\n");
        // Two cursors run side by side: `i` over `codes` and `a` over the values, with `a`
        // starting after the tags' names. The values are taken in the order tag types without a
        // known name, fields, native items, pictures, exactly as make_by_call adds them. Native
        // items have no count: they are the pairs left before the last 7 * count values, so a
        // value too many or too few anywhere shifts what follows. An undefined picture part gets
        // no key.
        text += "  const f = codes.charCodeAt(" + std::to_string(flags) + ");\n"
                "  const o = {}, p = {};\n"
                "  p.container = S[codes.charCodeAt(" + std::to_string(container_at) + ")];\n"
                "  if (f & " + flag(has_codec) + ") p.codec = f & " + flag(known_codec) + " ? S[codes.charCodeAt(" +
                std::to_string(codec_at) + ")] : codec;\n"
                "  if (f & " + flag(has_lossless) + ") p.lossless = (f & " + flag(is_lossless) + ") !== 0;\n"
                "  if (f & " + flag(has_duration) + ") {\n"
                "    for (let k = 0; k < 4; k++) H[k] = codes.charCodeAt(" + std::to_string(duration_at) + " + k);\n"
                "    p.duration = F[0];\n"
                "  }\n"
                "  if (f & " + flag(estimated) + ") p.durationEstimated = true;\n"
                "  if (f & " + flag(has_bitrate) + ") p.bitrate = " + number(bitrate_at) + ";\n"
                "  if (f & " + flag(has_sample_rate) + ") p.sampleRate = " + number(sample_rate_at) + ";\n"
                "  if (f & " + flag(has_channels) + ") p.channels = " + number(channels_at) + ";\n"
                "  if (f & " + flag(has_bits) + ") p.bitsPerSample = " + number(bits_at) + ";\n"
                "  o.properties = p;\n"
                "  let a = codes.charCodeAt(" + std::to_string(names_at) + "), i = " + std::to_string(tag_types_at + 1) + ";\n"
                "  const tagTypes = [];\n"
                "  for (const end = i + codes.charCodeAt(" + std::to_string(tag_types_at) + "); i < end; i++) {\n"
                "    const t = codes.charCodeAt(i);\n"
                "    tagTypes.push(t === 0xFFFF ? v[a++] : S[t]);\n"
                "  }\n"
                "  o.tagTypes = tagTypes;\n"
                "  o.tags = tags;\n"
                "  if (!(f & " + flag(with_full) + ")) return o;\n"
                "  const count = codes.charCodeAt(" + std::to_string(pictures_at) + ");\n"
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
                "    if (data !== undefined) q.data = data;\n"
                "    q.size = size;\n"
                "    if (width !== undefined) q.width = width;\n"
                "    if (height !== undefined) q.height = height;\n"
                "    pictures.push(q);\n"
                "  }\n"
                "  o.fields = fields;\n"
                "  o.pictures = pictures;\n"
                "  o.native = native;\n"
                "  return o;\n"
                "  };\n"
                "})()";
        return text;
    }();
    return source;
}

// Beyond this many values the record goes property by property instead.
constexpr size_t most_arguments = 4096;

}  // namespace

// The slower way to the same three keys the compiled function sets last, in the same order:
// fields, pictures, native.
std::optional<OperationError> put_by_properties(napi_env env, napi_value o, MetadataFields&& full) {
    std::optional<OperationError> e;
    if ((e = put(env, o, "fields", make_fields(env, full.fields)))) return e;
    if ((e = put(env, o, "pictures", make_pictures(env, full.pictures, full.picture_bytes)))) return e;
    return put(env, o, "native", make_native(env, full.native));
}

// Gives nothing when the record should go property by property instead, and otherwise the object
// or the error.
std::optional<Outcome<napi_value>> make_by_call(napi_env env, MetadataRecord& record) {
    MetadataFields& full = record.full;
    napi_value build = napi::Environment::compiled_function(env, metadata_object_source());
    // At most this many values follow the names.
    size_t count = 2 * full.native.size() + record.tag_types.size() + 7 * full.pictures.size();
    // An upper bound, with two values for a text, number, flag or pair and two more than its
    // length for a list. Twelve text fields, ten native items, two tag types and three pictures
    // give 24 + 20 + 2 + 21 = 67.
    for (const auto& entry : full.fields) count += entry.value->texts.size() + 2;
    // The last point where nullopt may be returned: from here on the tags and the bytes are moved
    // out of the record, and the other way would find it emptied.
    if (!build || count > most_arguments) return std::nullopt;

    // One undefined handle serves as the call's `this` and fills the places of missing values.
    auto undefined = napi::make_undefined(env);
    if (!undefined) return undefined;
    const napi_value u = undefined.value();
    // On the stack when they fit, as they most often do.
    std::array<napi_value, 256> local;
    std::vector<napi_value> heap;
    napi_value* argv = local.data();
    // The array gets its full size up front, because `add` writes without a bounds check and argv
    // would dangle if the vector grew later. A new value per field, item or picture must therefore
    // be counted above too.
    if (fixed_arguments + tags_most_arguments + count > local.size()) {
        heap.resize(fixed_arguments + tags_most_arguments + count);
        argv = heap.data();
    }
    // The tags' fixed arguments lead, their names follow ours: the tags object is made
    // first in JavaScript, as it was made before the rest when it had a call of its own.
    auto tags = tags_arguments(env, std::move(record.tags), u, argv + tags_fixed_arguments);
    if (!tags) return tags.take_error();
    // With T fixed tags arguments, tags_arguments has written these at T and the names at 2T. The
    // fixed ones move to the front first, since the names then go to T + 2 and would overwrite
    // them. If T were 8, the names would move from 16 to 10. The two places between hold `codes`
    // and the codec.
    std::copy_n(argv + tags_fixed_arguments, tags_fixed_arguments, argv);
    const size_t names = tags.value() - tags_fixed_arguments;
    std::copy_n(argv + 2 * tags_fixed_arguments, names, argv + fixed_arguments);
    // Undefined unless the codec turns out to be no known name. Set after the copies, because this
    // place was part of the tags' temporary area.
    argv[tags_fixed_arguments + 1] = u;
    size_t argc = fixed_arguments + names;
    // Appends a value and advances the count on success; a failed one is returned and leaves the
    // arguments as they were.
    auto add = [&](Outcome<napi_value>&& value) -> std::optional<OperationError> {
        if (!value) return value.take_error();
        argv[argc++] = value.value();
        return std::nullopt;
    };
    // A field's text is most often a native item's value too: a string already made is
    // passed again (strings have no identity in JavaScript). The first few are kept, so
    // that a long list costs no more than before.
    std::vector<std::pair<std::string_view, napi_value>> texts;
    // The keys are views into the record's own strings, so no text that went through here may be
    // moved or changed before the last lookup.
    auto text = [&](const std::string& value) -> Outcome<napi_value> {
        for (const auto& [made, string] : texts)
            if (made == value) return string;
        auto string = napi::make_string(env, value);
        if (string && texts.size() < 64) texts.emplace_back(value, string.value());
        return string;
    };

    // The header starts as zeros and grows at the end as tag types and fields are added. A number
    // that is absent stays 0, which the reader does not look at because its flag is missing.
    std::u16string codes(tag_types_at + 1, u'\0');
    const PropertiesRecord& p = record.properties;
    uint16_t present = record.with_full ? with_full : 0;
    // Sets the flag and stores the number in two units, low first: a sample rate of 96000 is 1 *
    // 65536 + 30464, so the units become 30464 and 1.
    auto number = [&](size_t at, Flag flag, const std::optional<uint32_t>& value) {
        if (!value) return;
        present |= flag;
        codes[at] = char16_t(*value & 0xFFFF);
        codes[at + 1] = char16_t(*value >> 16);
    };
    std::optional<OperationError> e;
    // The container has no spare argument as the codec has, so its name must be among known_names:
    // another one would be shown as the name at index 0.
    codes[container_at] = char16_t(known_name(p.container).value_or(0));
    if (p.codec) {
        present |= has_codec;
        if (auto known = known_name(*p.codec)) {
            present |= known_codec;
            codes[codec_at] = char16_t(*known);
        } else {
            auto codec = napi::make_string(env, *p.codec);
            if (!codec) return codec.take_error();
            argv[tags_fixed_arguments + 1] = codec.value();
        }
    }
    // Presence and value are separate bits: false adds 4 and true adds 4 + 8 = 12, so the reader
    // can tell false from absent.
    if (p.lossless) present = uint16_t(present | has_lossless | (*p.lossless ? is_lossless : 0));
    if (p.duration) {
        present |= has_duration;
        uint16_t bits[4];
        // Copies the double in the machine's own byte order. Typed arrays in JavaScript use that
        // order as well, so no conversion is needed on either side.
        std::memcpy(bits, &*p.duration, sizeof bits);
        for (size_t k = 0; k < 4; ++k) codes[duration_at + k] = char16_t(bits[k]);
    }
    if (p.duration_estimated) present |= estimated;
    number(bitrate_at, has_bitrate, p.bitrate);
    number(sample_rate_at, has_sample_rate, p.sample_rate);
    number(channels_at, has_channels, p.channels);
    number(bits_at, has_bits, p.bits_per_sample);
    // Stored after the calls above because they add their bits to `present`.
    codes[flags] = char16_t(present);
    codes[names_at] = char16_t(names);
    // Fits one unit, as do the tag types below: at seven values per picture, the limit of 4096
    // values allows 585 pictures at most.
    codes[pictures_at] = char16_t(full.pictures.size());
    codes[tag_types_at] = char16_t(record.tag_types.size());
    for (const auto& type : record.tag_types) {
        const auto known = known_name(type);
        // 0xFFFF cannot be an index, since the name table has to stay below 256 names. It tells
        // the reader to take the next value, so the string is added in the same step; a known name
        // costs no argument.
        codes.push_back(char16_t(known.value_or(0xFFFF)));
        if (!known && (e = add(napi::make_string(env, type)))) return std::move(*e);
    }
    for (const auto& entry : full.fields) {
        const FieldRow& row = field_table()[entry.row];
        const FieldValue& value = *entry.value;
        // The row number leads each field, so it must stay below 0xFFFF, the mark that ends the
        // fields.
        codes.push_back(char16_t(entry.row));
        // A failing case leaves its error in `e` and breaks out; the test after the switch returns
        // it.
        switch (row.kind) {
            case FieldKind::Text: e = add(text(value.text)); break;
            case FieldKind::Number: e = add(napi::make_uint32(env, value.number)); break;
            case FieldKind::Boolean: e = add(napi::make_bool(env, value.flag)); break;
            case FieldKind::List:
                // Fewer than most_arguments values: the count fits one unit.
                codes.push_back(char16_t(value.texts.size()));
                // This break leaves the loop, not the switch, and stops at the first text that
                // failed, with `e` still set.
                for (const auto& each : value.texts)
                    if ((e = add(text(each)))) break;
                break;
            case FieldKind::Pair:
                // Bit 1 says that `no` follows, bit 2 that `of` does. The pair 3 of 12 adds the
                // unit 3 and the values 3 and 12; a 3 without a total adds the unit 1 and the
                // value 3.
                codes.push_back(char16_t((value.pair.no ? 1 : 0) | (value.pair.of ? 2 : 0)));
                if (value.pair.no && (e = add(napi::make_uint32(env, *value.pair.no)))) break;
                if (value.pair.of) e = add(napi::make_uint32(env, *value.pair.of));
                break;
        }
        if (e) return std::move(*e);
    }
    // Ends the fields, also when there are none.
    codes.push_back(char16_t(0xFFFF));
    // Exactly two values per item, as the reader steps through them in pairs. The value often
    // repeats a field's text and so goes through `text`; keys are made anew.
    for (auto& entry : full.native) {
        if ((e = add(napi::make_string(env, entry.key)))) return std::move(*e);
        if ((e = add(entry.text ? text(*entry.text)
                                : napi::make_result_buffer(env, std::move(entry.data).value_or(std::vector<uint8_t>())))))
            return std::move(*e);
    }
    // Seven values per picture without exception: a missing part is sent as undefined and not
    // skipped, because the reader finds the pictures by counting back from the end.
    for (auto& picture : full.pictures) {
        if ((e = add(napi::make_string(env, picture_type_name(picture.type))))) return std::move(*e);
        if ((e = add(napi::make_string(env, picture.mime_type)))) return std::move(*e);
        if ((e = add(napi::make_string(env, picture.description)))) return std::move(*e);
        if ((e = full.picture_bytes ? add(napi::make_result_buffer(env, std::move(picture.data))) : add(u))) return std::move(*e);
        if ((e = add(napi::make_uint32(env, uint32_t(std::min<size_t>(picture.size, UINT32_MAX)))))) return std::move(*e);
        if ((e = picture.width ? add(napi::make_uint32(env, picture.width)) : add(u))) return std::move(*e);
        if ((e = picture.height ? add(napi::make_uint32(env, picture.height)) : add(u))) return std::move(*e);
    }
    // Made last, when the fields have added their units, and put into the place kept for it. The
    // length is passed because the string holds zero units, at which a terminated string would
    // end.
    if (napi_status s = napi_create_string_utf16(env, codes.data(), codes.size(), &argv[tags_fixed_arguments]); s != napi_ok)
        return napi::status_error(s, "Failed to create napi string");
    napi_value object = nullptr;
    // Fails only when an assignment throws (a setter on Object.prototype): that exception
    // stays pending and wins over this error.
    if (napi_status s = napi_call_function(env, u, build, argc, argv, &object); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Object");
    return object;
}

namespace {

// readMetadata's options object read in one call into JavaScript, which costs less than
// reading each option through Node-API, as a scan passes them on every call. Two bits per
// option: 0 absent, 1 true, 2 false, 3 any other value (and 3 for all when a key is unknown).
const std::string& read_options_source() {
    // The unknown-key test comes first and gives 15, which is 3 for both options. {pictures:
    // false} gives 2, {full: false} gives 2 << 2 = 8, and {} gives 0.
    static const std::string source = "(function (o) {\n"
                                      "  const code = (v) => (v === undefined ? 0 : v === true ? 1 : v === false ? 2 : 3);\n"
                                      "  if (" + unknown_key_test(ArgumentObject::ReadOptions, "o") + ") return 15;\n"
                                      "  return code(o.pictures) | (code(o.full) << 2);\n"
                                      "})";
    return source;
}

// The options when they are plain; nullopt sends them the checked way, which names the
// fault (a getter that threw has left its exception pending, which wins there).
std::optional<ReadOptions> read_plain_options(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok) return std::nullopt;
    // Undefined means the defaults and needs no call. Null and other values that are no objects
    // are left to the checked way, which has the message for them.
    if (type == napi_undefined) return ReadOptions{};
    if (type != napi_object && type != napi_function) return std::nullopt;
    napi_value read = napi::Environment::compiled_function(env, read_options_source());
    napi_value undefined = nullptr, result = nullptr;
    uint32_t code = 0;
    // A failure at any step ends in nullopt and not in an error, since the caller then reads the
    // options again.
    if (!read || napi_get_undefined(env, &undefined) != napi_ok ||
        napi_call_function(env, undefined, read, 1, &value, &result) != napi_ok ||
        napi_get_value_uint32(env, result, &code) != napi_ok)
        return std::nullopt;
    const uint32_t pictures = code & 3, full = (code >> 2) & 3;
    if (pictures == 3 || full == 3) return std::nullopt;
    ReadOptions options;
    // Absent and true both switch an option on; an explicit false switches it off. From code 8,
    // `pictures` is 0 and stays on, and `full` is 2 and goes off.
    options.picture_bytes = pictures != 2;
    options.full = full != 2;
    return options;
}

}  // namespace

// `keys` names the set of keys the object may have, so the functions that read from a source can
// share this reader; it reads `pictures` and `full` and leaves the other keys of such a set to its
// caller.
Outcome<ReadOptions> read_read_options(napi_env env, napi_value value, ArgumentObject keys) {
    // The compiled test has the keys of ReadOptions built in and would treat `signal` or
    // `maxBytes` as unknown, so other key sets go straight to the checks below.
    if (keys == ArgumentObject::ReadOptions)
        if (auto plain = read_plain_options(env, value)) return *plain;
    ReadOptions options;
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    if (type.value() == napi_undefined) return options;
    if (auto e = napi::expect_object(env, value); e || type.value() == napi_null)
        return at(napi::expected(env, value, napi_object_expected, "an object"), "options");
    if (auto e = refuse_unknown_keys(env, value, keys, "options")) return std::move(*e);
    // Leaves `out` at its default when the option is absent, and names the option in the error
    // when its value is no boolean.
    auto read_flag = [&](std::string_view name, bool& out) -> std::optional<OperationError> {
        auto option = napi::read_property(env, value, name);
        if (!option) return option.take_error();
        if (!option.value().present) return std::nullopt;
        auto flag = napi::read_bool(env, option.value().value);
        if (!flag) return at(flag.take_error(), "options." + std::string(name));
        out = flag.take();
        return std::nullopt;
    };
    if (auto e = read_flag("pictures", options.picture_bytes)) return std::move(*e);
    if (auto e = read_flag("full", options.full)) return std::move(*e);
    return options;
}

// Undefined gives the defaults; null is refused by name, as in the read options. An option that is
// absent keeps the default of WriteOptions.
Outcome<WriteOptions> read_write_options(napi_env env, napi_value value) {
    WriteOptions options;
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    if (type.value() == napi_undefined) return options;
    if (auto e = napi::expect_object(env, value); e || type.value() == napi_null)
        return at(napi::expected(env, value, napi_object_expected, "an object"), "options");
    if (auto e = refuse_unknown_keys(env, value, ArgumentObject::WriteOptions, "options")) return std::move(*e);
    auto version = napi::read_property(env, value, "id3v2Version");
    if (!version) return version.take_error();
    if (version.value().present) {
        auto number = napi::read_uint32(env, version.value().value);
        // A value that cannot be read as a number and one that is out of range get the same
        // message. The test of `!number` comes first because a failed Outcome has no value to
        // compare.
        if (!number || (number.value() != 3 && number.value() != 4))
            return at(napi::expected(env, version.value().value, napi_invalid_arg, "3 or 4"), "options.id3v2Version");
        options.id3v2_version = uint8_t(number.value());
    }
    auto forms = napi::read_property(env, value, "mp4Chapters");
    if (!forms) return forms.take_error();
    if (forms.value().present) {
        constexpr std::pair<std::string_view, engine::Mp4ChapterForms> names[] = {
            {"both", engine::Mp4ChapterForms::Both},
            {"quicktime", engine::Mp4ChapterForms::QuickTime},
            {"nero", engine::Mp4ChapterForms::Nero}};
        auto text = napi::read_text(env, forms.value().value);
        // The predicate tests `text` too, so a value that is no string matches nothing and falls
        // into the same error as an unknown word. The comparison is exact: 'Nero' is refused.
        const auto known = std::find_if(std::begin(names), std::end(names),
                                        [&](const auto& name) { return text && name.first == text.value(); });
        if (known == std::end(names))
            return at(napi::expected(env, forms.value().value, napi_invalid_arg, "'both', 'quicktime' or 'nero'"),
                      "options.mp4Chapters");
        options.mp4_chapters = known->second;
    }
    return options;
}

// The parts are read one after the other and the first error ends the reading, so a caller with
// several mistakes sees them one at a time. An absent part leaves its member as it was made.
Outcome<ApiChanges> read_changes(napi_env env, napi_value value) {
    ApiChanges changes;
    if (auto e = napi::expect_object(env, value)) return at(std::move(*e), "changes");
    if (auto e = checked_keys(env, value, ArgumentObject::Changes, "changes")) return std::move(*e);
    auto fields = napi::read_property(env, value, "fields");
    if (!fields) return fields.take_error();
    if (fields.value().present)
        if (auto e = read_fields(env, fields.value().value, changes)) return std::move(*e);
    auto pictures = napi::read_property(env, value, "pictures");
    if (!pictures) return pictures.take_error();
    if (pictures.value().present) {
        // Created before the elements are read, for read_picture to append to. An empty array thus
        // leaves a set but empty list, which differs from `pictures` being absent; the native
        // items are a plain vector, where the two look the same.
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
    // Has to come last: it refuses chapters beside native items that hold chapters, and for that
    // changes.native must be complete.
    if (auto e = read_chapter_changes(env, value, changes)) return std::move(*e);
    return changes;
}

namespace {

// The size is read in the initialiser, before the statement below takes the bytes. Width and
// height are set to 0, so the values a caller gave for them are not used.
PictureRecord owned_picture(PictureEntry<napi::InputBuffer>& picture) {
    PictureRecord out{picture.type, std::move(picture.mime_type), std::move(picture.description), {}, picture.data.size(), 0, 0};
    out.data = picture.data.take();
    return out;
}

}  // namespace

// Takes the bytes out of the InputBuffers and combines changes and options into one record. Lists
// that may be unset stay unset, and an empty list stays set and empty, so the difference made
// while reading is kept.
ChangesRecord owned_changes(ApiChanges&& changes, const WriteOptions& options) {
    ChangesRecord out;
    out.fields = std::move(changes.fields);
    out.id3v2_version = options.id3v2_version;
    out.mp4_chapters = options.mp4_chapters;
    if (changes.pictures) {
        out.pictures.emplace();
        for (auto& picture : *changes.pictures) out.pictures->push_back(owned_picture(picture));
    }
    for (auto& entry : changes.native) {
        // An entry read from null has neither text nor data and leaves this loop with both still
        // unset.
        NativeRecord record{std::move(entry.key), std::move(entry.text), std::nullopt};
        if (entry.data) {
            record.data = entry.data->take();
        }
        out.native.push_back(std::move(record));
    }
    if (changes.chapters) {
        out.chapters.emplace();
        for (auto& chapter : *changes.chapters) {
            // The initialiser goes by position and must follow the order of ChapterRecord's
            // members. The picture starts unset and is filled on the next line, as its bytes need
            // converting first.
            ChapterRecord record{std::move(chapter.id), chapter.start, chapter.end, std::move(chapter.title),
                                 std::move(chapter.subtitle), std::move(chapter.url), std::nullopt, chapter.hidden};
            if (chapter.picture) record.picture = owned_picture(*chapter.picture);
            out.chapters->push_back(std::move(record));
        }
    }
    return out;
}

}  // namespace melotag
