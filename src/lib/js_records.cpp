/*
 * Carries audio tags from JavaScript objects into C++ records and back. On the way in,
 * read_api_audio_tags checks each field and stops at the first bad one, and owned_record then
 * moves the result into a TagRecord for the worker. On the way out, make_tags_object has
 * tags_arguments lay the record out as a bit mask, fixed slots and trailing names, and one
 * compiled JavaScript function builds the object from them. The bits and slots in tags_arguments
 * must agree with tags_parameters and tags_statements, so a new field changes all three, and the
 * property-by-property fallback too.
 */
#include "js_records.h"

#include <algorithm>
#include <iterator>

#include "napi/environment.h"
#include "napi/values.h"

namespace melotag {

using napi::OperationError;
using napi::Outcome;
using napi::put;

namespace {

// Reads one optional field with `convert`; a failure gets the field's suffix.
template <class T, class Convert>
std::optional<OperationError> read_field(napi_env env, napi_value object, std::string_view key,
                                         std::string_view record, std::optional<T>& out, Convert convert) {
    // Nested records add one suffix per level: a bad number in a track reports " on
    // ApiPosition.no" and then " on ApiAudioTags.track", innermost first.
    const std::string suffix = " on " + std::string(record) + "." + std::string(key);
    auto property = napi::read_property(env, object, key);
    if (!property) return property.take_error().with_suffix(suffix);
    // An absent field leaves `out` empty and is no error, so a caller that requires the field has
    // to test `out` itself, as read_image does for `data`.
    if (!property.value().present) return std::nullopt;
    auto converted = convert(env, property.value().value);
    if (!converted) return converted.take_error().with_suffix(suffix);
    out.emplace(converted.take());
    return std::nullopt;
}

// Both numbers are optional. An empty object gives a position with neither, which still differs
// from having no position: the field that holds it is set.
Outcome<ApiPosition> read_position(napi_env env, napi_value value) {
    if (auto e = napi::expect_object(env, value)) return std::move(*e);
    ApiPosition position;
    if (auto e = read_field(env, value, "no", "ApiPosition", position.no, napi::read_uint32)) return std::move(*e);
    if (auto e = read_field(env, value, "of", "ApiPosition", position.of, napi::read_uint32)) return std::move(*e);
    return position;
}

Outcome<ApiImage<napi::InputBuffer>> read_image(napi_env env, napi_value value) {
    if (auto e = napi::expect_object(env, value)) return std::move(*e);
    ApiImage<napi::InputBuffer> image;
    // Read through an optional because read_field reports a missing field only by leaving it
    // empty, while the image's own `data` is not optional.
    std::optional<napi::InputBuffer> data;
    if (auto e = read_field(env, value, "data", "ApiImage", data, napi::InputBuffer::read)) return std::move(*e);
    // This error names the field itself and gets no ApiImage suffix, since read_field has already
    // succeeded here; the caller's read_field still adds " on ApiAudioTags.image".
    if (!data) return napi::status_error(napi_invalid_arg, "Missing field `data`");
    image.data = std::move(*data);
    if (auto e = read_field(env, value, "mimeType", "ApiImage", image.mime_type, napi::read_text)) return std::move(*e);
    if (auto e = read_field(env, value, "description", "ApiImage", image.description, napi::read_text))
        return std::move(*e);
    return image;
}


// Sets only the numbers the position has, so one with neither becomes an empty object, the same as
// the compiled function gives for it.
Outcome<napi_value> make_position(napi_env env, const ApiPosition& position) {
    auto object = napi::make_object(env);
    if (!object) return object;
    if (position.no)
        if (auto e = put(env, object.value(), "no", napi::make_uint32(env, *position.no))) return std::move(*e);
    if (position.of)
        if (auto e = put(env, object.value(), "of", napi::make_uint32(env, *position.of))) return std::move(*e);
    return object;
}

// Consumes the image: its bytes move into the result buffer, so the record cannot be converted a
// second time. The two texts become properties only when the record has them.
Outcome<napi_value> make_image(napi_env env, ImageRecord&& image) {
    auto object = napi::make_object(env);
    if (!object) return object;
    if (auto e = put(env, object.value(), "data", napi::make_result_buffer(env, std::move(image.data)))) return std::move(*e);
    if (image.mime_type)
        if (auto e = put(env, object.value(), "mimeType", napi::make_string(env, *image.mime_type))) return std::move(*e);
    if (image.description)
        if (auto e = put(env, object.value(), "description", napi::make_string(env, *image.description)))
            return std::move(*e);
    return object;
}

// The tags object assembled in JavaScript: one call instead of two Node-API calls per
// property, which cost most of the JavaScript thread's time per read. The same plain
// assignments (setters on Object.prototype run as they would for napi_set_property), in
// declaration order, for present fields only: `m` has a bit per property, in the order
// tested below. readMetadata runs the same statements inside its own function.
constexpr std::string_view tags_parameters =
    "m, title, artists, album, year, genre, trackNo, trackOf, albumArtists, comment, discNo, discOf, data, mimeType, "
    "description";
// Nested parts have a bit of their own besides those of their fields: m = 96 (32 + 64) gives a
// track with only `no`, and m = 32 alone an empty track. With counts, both lists share `names`:
// artists = 2 and albumArtists = 1 take names 0 to 1 and name 2.
constexpr std::string_view tags_statements = R"(
  // Lists come as arrays when m has 65536, else as counts of the names that follow.
  const arrays = m & 65536;
  const o = {};
  if (m & 1) o.title = title;
  if (m & 2) o.artists = arrays ? artists : names.slice(0, artists);
  if (m & 4) o.album = album;
  if (m & 8) o.year = year;
  if (m & 16) o.genre = genre;
  if (m & 32) { const p = {}; if (m & 64) p.no = trackNo; if (m & 128) p.of = trackOf; o.track = p; }
  if (m & 256) o.albumArtists = arrays ? albumArtists : names.slice(artists, artists + albumArtists);
  if (m & 512) o.comment = comment;
  if (m & 1024) { const p = {}; if (m & 2048) p.no = discNo; if (m & 4096) p.of = discOf; o.disc = p; }
  if (m & 8192) {
    const i = {};
    i.data = data;
    if (m & 16384) i.mimeType = mimeType;
    if (m & 32768) i.description = description;
    o.image = i;
  }
  return o;
)";

// A stable address: the environment keeps compiled functions by their source's address.
const std::string& tags_object_source() {
    // Built on the first call and kept for the life of the process; the language makes that first
    // call safe when several threads arrive together. The outer parentheses make the text an
    // expression whose value is the function, and the rest parameter gathers everything after the
    // fixed arguments into `names`.
    static const std::string source =
        std::string("(function (").append(tags_parameters).append(", ...names) {").append(tags_statements).append("})");
    return source;
}

// Property by property, where that function cannot be had.
Outcome<napi_value> tags_object_by_properties(napi_env env, TagRecord&& record) {
    // In each line below, put runs only when the field is present, and `e` is then set only on
    // failure, so the first failure ends the function. The order of the lines fixes the order of
    // the object's keys and has to match tags_statements, or the two paths would give different
    // objects.
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if (record.title && (e = put(env, o, "title", napi::make_string(env, *record.title)))) return std::move(*e);
    if (record.artists && (e = put(env, o, "artists", napi::make_text_list(env, *record.artists)))) return std::move(*e);
    if (record.album && (e = put(env, o, "album", napi::make_string(env, *record.album)))) return std::move(*e);
    if (record.year && (e = put(env, o, "year", napi::make_uint32(env, *record.year)))) return std::move(*e);
    if (record.genre && (e = put(env, o, "genre", napi::make_string(env, *record.genre)))) return std::move(*e);
    if (record.track && (e = put(env, o, "track", make_position(env, *record.track)))) return std::move(*e);
    if (record.album_artists && (e = put(env, o, "albumArtists", napi::make_text_list(env, *record.album_artists))))
        return std::move(*e);
    if (record.comment && (e = put(env, o, "comment", napi::make_string(env, *record.comment)))) return std::move(*e);
    if (record.disc && (e = put(env, o, "disc", make_position(env, *record.disc)))) return std::move(*e);
    // The image is moved out of the record here, while the texts before it are only read.
    if (record.image && (e = put(env, o, "image", make_image(env, std::move(*record.image))))) return std::move(*e);
    return object;
}

}  // namespace

Outcome<ApiAudioTags> read_api_audio_tags(napi_env env, napi_value value) {
    // A number or string given as the tags would otherwise read as a record with no fields.
    if (auto e = napi::expect_object(env, value)) return std::move(*e);
    ApiAudioTags tags;
    // Fields are read in this order, so with several bad ones the error names the earliest: a bad
    // `title` hides a bad `image`. Absent fields stay empty in `tags`.
    constexpr std::string_view record = "ApiAudioTags";
    if (auto e = read_field(env, value, "title", record, tags.title, napi::read_text)) return std::move(*e);
    if (auto e = read_field(env, value, "artists", record, tags.artists, napi::read_text_list)) return std::move(*e);
    if (auto e = read_field(env, value, "album", record, tags.album, napi::read_text)) return std::move(*e);
    if (auto e = read_field(env, value, "year", record, tags.year, napi::read_uint32)) return std::move(*e);
    if (auto e = read_field(env, value, "genre", record, tags.genre, napi::read_text)) return std::move(*e);
    if (auto e = read_field(env, value, "track", record, tags.track, read_position)) return std::move(*e);
    if (auto e = read_field(env, value, "albumArtists", record, tags.album_artists, napi::read_text_list))
        return std::move(*e);
    if (auto e = read_field(env, value, "comment", record, tags.comment, napi::read_text)) return std::move(*e);
    if (auto e = read_field(env, value, "disc", record, tags.disc, read_position)) return std::move(*e);
    // The image still refers to the caller's Buffer after this; owned_record has to run before the
    // tags go to another thread.
    if (auto e = read_field(env, value, "image", record, tags.image, read_image)) return std::move(*e);
    return tags;
}

// The list ends before `names`, so a function built from these parts must provide that array
// itself, as tags_object_source does with its rest parameter.
std::string_view tags_object_parameters() { return tags_parameters; }
std::string_view tags_object_statements() { return tags_statements; }

// Fills argv and returns how many entries are in use, 15 plus the names passed singly. Slots from
// that count on are left unset and must not be read. The record's image bytes are consumed, so a
// failure cannot be followed by another attempt with the same record.
Outcome<size_t> tags_arguments(napi_env env, TagRecord&& record, napi_value undefined, napi_value* argv) {
    // Every fixed slot needs a valid handle even when its field is absent; it is the mask, not the
    // undefined, that keeps the property off the object.
    std::fill(argv, argv + tags_fixed_arguments, undefined);
    uint32_t present = 0;
    size_t argc = tags_fixed_arguments;
    // Values are made in declaration order, as the property-by-property path makes them.
    auto take = [&](size_t at, uint32_t bit, Outcome<napi_value>&& value) -> std::optional<OperationError> {
        if (!value) return value.take_error();
        argv[at] = value.value();
        present |= bit;
        return std::nullopt;
    };
    // A position uses three neighbouring bits and two neighbouring slots. Track, with bit 32 and
    // slot 6, puts `no` under bit 64 in slot 6 and `of` under bit 128 in slot 7. The first bit is
    // set even when both numbers are absent.
    auto position = [&](const std::optional<ApiPosition>& p, uint32_t bit, size_t at) -> std::optional<OperationError> {
        if (!p) return std::nullopt;
        present |= bit;
        if (p->no)
            if (auto e = take(at, bit << 1, napi::make_uint32(env, *p->no))) return e;
        if (p->of)
            if (auto e = take(at + 1, bit << 2, napi::make_uint32(env, *p->of))) return e;
        return std::nullopt;
    };
    const size_t names = (record.artists ? record.artists->size() : 0) + (record.album_artists ? record.album_artists->size() : 0);
    // Decided before either list is written, because both must take the same form. Up to 48 names
    // in total fit behind the fixed arguments: 30 artists and 18 album artists fill argv to 63
    // exactly, and one name more turns both lists into arrays, so argv cannot overflow.
    if (names > tags_most_arguments - tags_fixed_arguments) present |= 1u << 16;
    // A list as the count of its names, which follow the fixed arguments; or as an array.
    auto list = [&](size_t at, uint32_t bit, const std::vector<std::string>& texts) -> std::optional<OperationError> {
        if (present & (1u << 16)) return take(at, bit, napi::make_text_list(env, texts));
        // Names are appended at argc and the count goes to the list's fixed slot. Artists A and B
        // with album artist C put the names in argv[15] to argv[17], 2 in argv[2] and 1 in
        // argv[8], and argc ends at 18. An empty list appends nothing and passes 0, which gives an
        // empty array.
        for (const auto& text : texts) {
            auto name = napi::make_string(env, text);
            if (!name) return name.take_error();
            argv[argc++] = name.value();
        }
        return take(at, bit, napi::make_uint32(env, static_cast<uint32_t>(texts.size())));
    };
    // Without artists, the album artists' names start at 0.
    if (!(present & (1u << 16))) {
        // Were the slot left undefined, artists + albumArtists would be NaN, which slice takes as
        // 0, and the album artists would come out empty. When there are artists, their count
        // replaces this zero.
        auto zero = napi::make_uint32(env, 0);
        if (!zero) return zero.take_error();
        argv[2] = zero.value();
    }
    std::optional<OperationError> e;
    if (record.title && (e = take(1, 1u << 0, napi::make_string(env, *record.title)))) return std::move(*e);
    if (record.artists && (e = list(2, 1u << 1, *record.artists))) return std::move(*e);
    if (record.album && (e = take(3, 1u << 2, napi::make_string(env, *record.album)))) return std::move(*e);
    if (record.year && (e = take(4, 1u << 3, napi::make_uint32(env, *record.year)))) return std::move(*e);
    if (record.genre && (e = take(5, 1u << 4, napi::make_string(env, *record.genre)))) return std::move(*e);
    if ((e = position(record.track, 1u << 5, 6))) return std::move(*e);
    // Has to follow the artists, since the function takes the album artists' names from behind
    // theirs.
    if (record.album_artists && (e = list(8, 1u << 8, *record.album_artists))) return std::move(*e);
    if (record.comment && (e = take(9, 1u << 9, napi::make_string(env, *record.comment)))) return std::move(*e);
    if ((e = position(record.disc, 1u << 10, 10))) return std::move(*e);
    if (record.image) {
        ImageRecord& image = *record.image;
        // The bytes have no presence test of their own: an image without them does not occur, so
        // bit 13 stands for both the image and its data.
        if ((e = take(12, 1u << 13, napi::make_result_buffer(env, std::move(image.data))))) return std::move(*e);
        if (image.mime_type && (e = take(13, 1u << 14, napi::make_string(env, *image.mime_type)))) return std::move(*e);
        if (image.description && (e = take(14, 1u << 15, napi::make_string(env, *image.description))))
            return std::move(*e);
    }
    // The mask is made last, once every field has added its bit. A record with only a title and a
    // year gives 1 + 8 = 9.
    auto mask = napi::make_uint32(env, present);
    if (!mask) return mask.take_error();
    argv[0] = mask.value();
    return argc;
}

Outcome<napi_value> make_tags_object(napi_env env, TagRecord&& record) {
    // The choice of path comes before anything is taken from the record, so the fallback still
    // finds it whole, image bytes included.
    napi_value build = napi::Environment::compiled_function(env, tags_object_source());
    if (!build) return tags_object_by_properties(env, std::move(record));

    // Serves both as the filler for absent arguments and as the `this` of the call.
    auto undefined = napi::make_undefined(env);
    if (!undefined) return undefined;
    napi_value argv[tags_most_arguments];
    // Only the first argc handles are passed on, which matters because the rest of the array is
    // uninitialized.
    auto argc = tags_arguments(env, std::move(record), undefined.value(), argv);
    if (!argc) return argc.take_error();
    napi_value object = nullptr;
    // Fails only when an assignment throws (a setter on Object.prototype): that exception
    // stays pending and wins over this error, as it does on the other path.
    if (napi_status s = napi_call_function(env, undefined.value(), build, argc.value(), argv, &object);
        s != napi_ok)
        return napi::status_error(s, "Failed to create napi Object");
    return object;
}

// Texts and lists are moved rather than copied, so `tags` is spent afterwards; the year and the
// positions are plain numbers and are copied. Absent fields stay absent.
TagRecord owned_record(ApiAudioTags&& tags) {
    TagRecord record;
    record.title = std::move(tags.title);
    record.artists = std::move(tags.artists);
    record.album = std::move(tags.album);
    record.year = tags.year;
    record.genre = std::move(tags.genre);
    record.track = tags.track;
    record.album_artists = std::move(tags.album_artists);
    record.comment = std::move(tags.comment);
    record.disc = tags.disc;
    if (tags.image) {
        // The bytes are taken before the reset below, which gives up the input's hold on the
        // Buffer.
        record.image = ImageRecord{tags.image->data.take(), std::move(tags.image->mime_type),
                                   std::move(tags.image->description)};
        tags.image->data.reset();
    }
    return record;
}

}  // namespace melotag
