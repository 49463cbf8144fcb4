/*
 * Checks the property names of argument objects against fixed lists, one list per kind of object,
 * and builds the hint that tells a caller where a misplaced key belongs. refuse_unknown_keys asks
 * JavaScript for the object's names, looks each up in the list from known_keys and fails on the
 * first stranger with the text from belongs. unknown_key_test writes the same check as JavaScript
 * source from the same lists, so the native and the compiled check cannot drift apart. The lists
 * are constants and no state is kept between calls.
 */
#include "js_known_keys.h"

#include <algorithm>
#include "napi/values.h"
#include "util/field_table.h"

namespace melotag {

namespace {

constexpr std::string_view changes_keys[] = {"fields", "pictures", "native", "chapters"};
// A picture as readMetadata gives it may be written back: its size and dimensions are
// taken again from the bytes.
constexpr std::string_view picture_keys[] = {"type", "data", "mimeType", "description", "size", "width", "height"};
constexpr std::string_view native_entry_keys[] = {"key", "value"};
constexpr std::string_view read_option_keys[] = {"pictures", "full"};
constexpr std::string_view write_option_keys[] = {"id3v2Version", "mp4Chapters"};
constexpr std::string_view chapter_keys[] = {"id", "start", "end", "title", "subtitle", "url", "picture", "hidden"};
constexpr std::string_view source_option_keys[] = {"signal", "minRead", "maxBytes"};
// The read options and the source options together. A key added to either of those lists is not
// picked up here by itself.
constexpr std::string_view source_read_option_keys[] = {"pictures", "full", "signal", "minRead", "maxBytes"};
constexpr std::string_view stream_option_keys[] = {"pictures", "full", "signal", "maxBytes", "size"};

bool known(std::span<const std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A field's name, or the group of nested ones ("musicbrainz").
bool names_a_field(std::string_view key) {
    for (const auto& row : field_table()) {
        // A name without a dot gives npos, and substr then keeps it whole. "musicbrainz.albumId"
        // is cut to "musicbrainz", so the group is recognised at the top level, but "albumId" is
        // not by way of this row.
        const std::string_view name = row.name.substr(0, row.name.find('.'));
        if (name == key) return true;
    }
    return false;
}

// Appended piece by piece: `"`" + text` trips a false -Wrestrict in GCC 12.
std::string quoted(std::string_view key) { return std::string("`").append(key).append("`"); }

// Where a key the object does not know most likely belongs; empty when nowhere.
std::string belongs(ArgumentObject object, std::string_view key) {
    // Called with keys the object does not know, so a case need not think of its own ones. The
    // order of tests within a case decides the hint when several would fit.
    switch (object) {
        case ArgumentObject::Changes:
            if (names_a_field(key)) return "fields go under changes.fields";
            if (known(write_option_keys, key)) return "options go in the argument after the changes";
            // Changes get this general hint when nothing closer fits; the other objects then get
            // no hint.
            return "changes hold fields, pictures, native and chapters";
        case ArgumentObject::ReadOptions:
            if (known(write_option_keys, key)) return quoted(key).append(" is an option of writeMetadata");
            if (known(source_option_keys, key)) return quoted(key).append(" is an option of readMetadataFromSource");
            return {};
        case ArgumentObject::SourceOptions:
            if (known(read_option_keys, key)) return quoted(key).append(" is an option of readMetadataFromSource");
            return {};
        case ArgumentObject::SourceReadOptions:
            if (key == "size") return "a source's size goes under source.size";
            return {};
        case ArgumentObject::StreamOptions:
            if (key == "minRead") return "a stream is read as it comes";
            return {};
        case ArgumentObject::WriteOptions:
            // `pictures` is both a change key and a read option. The change keys are tested first,
            // so in the write options it is taken for a misplaced change and does not reach the
            // next line.
            if (known(changes_keys, key) || names_a_field(key)) return "changes go in the argument before the options";
            if (known(read_option_keys, key)) return quoted(key).append(" is an option of readMetadata");
            return {};
        case ArgumentObject::Picture:
            if (key == "mime" || key == "format") return "the MIME type goes under mimeType";
            if (key == "bytes" || key == "buffer" || key == "image") return "the picture's bytes go under data";
            return {};
        case ArgumentObject::Chapter:
            if (key == "name") return "the chapter's name goes under title";
            if (key == "time" || key == "startTime") return "the chapter's start goes under start, in seconds";
            return {};
        case ArgumentObject::NativeEntry: return {};
    }
    // The switch has no default, so a compiler can warn about an enumerator without a case; one
    // left out would end here and get no hint.
    return {};
}

}  // namespace

// The spans view constants with static storage and may be kept. A new enumerator needs a case here
// too: the empty list after the switch would have every key of its object refused.
std::span<const std::string_view> known_keys(ArgumentObject object) {
    switch (object) {
        case ArgumentObject::Changes: return changes_keys;
        case ArgumentObject::Picture: return picture_keys;
        case ArgumentObject::NativeEntry: return native_entry_keys;
        case ArgumentObject::ReadOptions: return read_option_keys;
        case ArgumentObject::WriteOptions: return write_option_keys;
        case ArgumentObject::Chapter: return chapter_keys;
        case ArgumentObject::SourceOptions: return source_option_keys;
        case ArgumentObject::SourceReadOptions: return source_read_option_keys;
        case ArgumentObject::StreamOptions: return stream_option_keys;
    }
    return {};
}

std::optional<napi::OperationError> refuse_unknown_keys(napi_env env, napi_value value, ArgumentObject object,
                                                        const std::string& place) {
    napi_value names = nullptr;
    // Inherited, symbol and non-enumerable keys are left out and so pass unnoticed. Index keys are
    // turned into strings because the loop reads each name as text: an array given as options is
    // refused for key "0".
    if (napi_status s = napi_get_all_property_names(env, value, napi_key_own_only,
                                                    napi_key_filter(napi_key_enumerable | napi_key_skip_symbols),
                                                    napi_key_numbers_to_strings, &names);
        s != napi_ok)
        return napi::status_error(s, "Failed to get property names");
    uint32_t count = 0;
    if (napi_status s = napi_get_array_length(env, names, &count); s != napi_ok)
        return napi::status_error(s, "Failed to get Array length");
    const auto keys = known_keys(object);
    for (uint32_t i = 0; i < count; ++i) {
        napi_value name = nullptr;
        if (napi_status s = napi_get_element(env, names, i, &name); s != napi_ok)
            return napi::status_error(s, "Failed to get element with index `" + std::to_string(i) + "`");
        auto key = napi::read_text(env, name);
        if (!key) return key.take_error();
        if (known(keys, key.value())) continue;
        const std::string& full = key.value();
        std::string message = "Unknown key `" + full + "` on " + place;
        // The place comes before the hint: "Unknown key `title` on changes; fields go under
        // changes.fields".
        if (auto where = belongs(object, full); !where.empty()) message += "; " + where;
        return napi::status_error(napi_invalid_arg, std::move(message));
    }
    return std::nullopt;
}

// For ReadOptions and "o" this gives Object.keys(o).some((k) => !['pictures',
// 'full'].includes(k)). Object.keys lists the same own enumerable string keys as the native check.
// The keys are put between apostrophes unescaped, so a listed key must hold no apostrophe or
// backslash.
std::string unknown_key_test(ArgumentObject object, std::string_view o) {
    std::string list;
    for (auto key : known_keys(object)) list.append(list.empty() ? "'" : ", '").append(key).append("'");
    return std::string("Object.keys(").append(o).append(").some((k) => ![").append(list).append("].includes(k))");
}

}  // namespace melotag
