// Chapters in the readMetadata record and in writeMetadata's changes.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/core/container.h"
#include "engine/vorbis/chapters.h"
#include "js_input.h"
#include "js_known_keys.h"
#include "js_metadata.h"

namespace melotag {

namespace {

// Optional parts that are absent get no key at all, so a caller tells them apart with `in` as well
// as by undefined. The chapter comes in by non-const reference because make_picture_object moves
// the picture's bytes out of it when `picture_bytes` is set: one record can fill one object.
Outcome<napi_value> make_chapter(napi_env env, ChapterRecord& chapter, bool picture_bytes) {
    auto object = napi::make_object(env);
    if (!object) return object;
    napi_value o = object.value();
    std::optional<OperationError> e;
    if (chapter.id && (e = put(env, o, "id", napi::make_string(env, *chapter.id)))) return std::move(*e);
    if ((e = put(env, o, "start", napi::make_double(env, chapter.start)))) return std::move(*e);
    if (chapter.end && (e = put(env, o, "end", napi::make_double(env, *chapter.end)))) return std::move(*e);
    if (chapter.title && (e = put(env, o, "title", napi::make_string(env, *chapter.title)))) return std::move(*e);
    if (chapter.subtitle && (e = put(env, o, "subtitle", napi::make_string(env, *chapter.subtitle)))) return std::move(*e);
    if (chapter.url && (e = put(env, o, "url", napi::make_string(env, *chapter.url)))) return std::move(*e);
    if (chapter.picture && (e = put(env, o, "picture", make_picture_object(env, *chapter.picture, picture_bytes))))
        return std::move(*e);
    // The value written is the constant true: the key is either true or missing, and the object
    // does not show a false.
    if (chapter.hidden && (e = put(env, o, "hidden", napi::make_bool(env, true)))) return std::move(*e);
    return object;
}

// Seconds from 0 to the longest duration a file can state.
Outcome<double> read_seconds(napi_env env, napi_value value, const std::string& place) {
    auto type = napi::type_of(env, value);
    if (!type) return type.take_error();
    // -1 stands for "no usable number". A value of another type keeps it, a failed read puts it
    // back, and both then fail the one range check below.
    double seconds = -1;
    if (type.value() == napi_number && napi_get_value_double(env, value, &seconds) != napi_ok) seconds = -1;
    // The range is tested as a negated conjunction because NaN compares false with everything:
    // written as `seconds < 0 || seconds > limit` it would let NaN through. Infinity fails the
    // upper bound. The status depends on the cause: a number out of range is an invalid argument,
    // anything else a missing number.
    if (!(seconds >= 0 && seconds <= engine::longest_duration_seconds))
        return at(napi::expected(env, value, type.value() == napi_number ? napi_invalid_arg : napi_number_expected,
                                 "a number of seconds from 0 to 4294967296"),
                  place);
    return seconds;
}

// Fills `chapter` field by field and stops at the first failure, so a chapter that failed may be
// half filled. The caller passes a fresh local and appends it to the list after success.
std::optional<OperationError> read_chapter(napi_env env, napi_value value, const std::string& place, ChapterEntry<napi::InputBuffer>& chapter) {
    auto null_value = is_null(env, value);
    if (!null_value) return null_value.take_error();
    if (auto e = napi::expect_object(env, value); e || null_value.value())
        return at(napi::expected(env, value, napi_object_expected, "an object"), place);
    // Keys are checked before any property is read. {startTime: 5} is therefore refused for its
    // unknown key, with the hint that the start goes under start, and not for a missing `start`.
    if (auto e = refuse_unknown_keys(env, value, ArgumentObject::Chapter, place)) return e;
    auto start = napi::read_property(env, value, "start");
    if (!start) return at(start.take_error(), place);
    if (!start.value().present) return napi::status_error(napi_invalid_arg, "Missing field `start` on " + place);
    auto start_seconds = read_seconds(env, start.value().value, place + ".start");
    if (!start_seconds) return start_seconds.take_error();
    chapter.start = start_seconds.value();
    auto end = napi::read_property(env, value, "end");
    if (!end) return at(end.take_error(), place);
    if (end.value().present) {
        auto end_seconds = read_seconds(env, end.value().value, place + ".end");
        if (!end_seconds) return end_seconds.take_error();
        // Compares with the start stored above, so start has to be read first. Equal times pass:
        // start 5 with end 5 is accepted, start 5 with end 4.5 is refused on the end's own place.
        if (end_seconds.value() < chapter.start)
            return at(napi::expected(env, end.value().value, napi_invalid_arg, "an end at or after the chapter's start"),
                      place + ".end");
        chapter.end = end_seconds.value();
    }
    for (auto [key, out] : {std::pair{"id", &chapter.id}, std::pair{"title", &chapter.title},
                            std::pair{"subtitle", &chapter.subtitle}, std::pair{"url", &chapter.url}}) {
        // Presence is looked up before the text because optional_text leaves its target alone for
        // an absent key: without the `continue`, an absent title would be stored as an empty
        // string. As it stands, absent leaves the optional unset and "" stores an empty text.
        std::string text;
        auto property = napi::read_property(env, value, key);
        if (!property) return at(property.take_error(), place);
        if (!property.value().present) continue;
        if (auto e = optional_text(env, value, key, place, text)) return e;
        *out = std::move(text);
    }
    auto picture = napi::read_property(env, value, "picture");
    if (!picture) return at(picture.take_error(), place);
    if (picture.value().present) {
        // The same reader as for the top-level pictures, so keys, default type and messages agree;
        // a failure names a place such as chapters[0].picture.data. That place is already in the
        // error, so it is returned without at().
        auto entry = read_picture_entry(env, picture.value().value, place + ".picture");
        if (!entry) return entry.take_error();
        chapter.picture = entry.take();
    }
    auto hidden = napi::read_property(env, value, "hidden");
    if (!hidden) return at(hidden.take_error(), place);
    if (hidden.value().present) {
        auto flag = napi::read_bool(env, hidden.value().value);
        if (!flag) return at(flag.take_error(), place + ".hidden");
        chapter.hidden = flag.take();
    }
    return std::nullopt;
}

// The native keys that hold chapters: ID3v2 CHAP and CTOC, Vorbis CHAPTERnnn.
bool names_chapter_item(std::string_view key) { return key == "CHAP" || key == "CTOC" || engine::is_vorbis_chapter_key(key); }

}  // namespace

// `chapters` is set even when the record has none, as an empty array, while `chapterFormat` is
// left out when there is no format.
std::optional<OperationError> put_chapters(napi_env env, napi_value object, MetadataRecord& record, bool picture_bytes) {
    napi_value array = nullptr;
    if (napi_status s = napi_create_array_with_length(env, record.chapters.size(), &array); s != napi_ok)
        return napi::status_error(s, "Failed to create napi Array");
    for (size_t i = 0; i < record.chapters.size(); ++i) {
        auto chapter = make_chapter(env, record.chapters[i], picture_bytes);
        if (!chapter) return chapter.take_error();
        if (napi_status s = napi_set_element(env, array, uint32_t(i), chapter.value()); s != napi_ok)
            return napi::status_error(s, "Failed to set element with index `" + std::to_string(i) + "`");
    }
    if (auto e = napi::set_property(env, object, "chapters", array)) return e;
    if (record.chapter_format) return put(env, object, "chapterFormat", napi::make_string(env, *record.chapter_format));
    return std::nullopt;
}

// Distinguishes an absent key, which leaves changes.chapters unset, from null or an empty array,
// which both leave it set to an empty list. It has to run after the native items are read, because
// the last loop looks through changes.native.
std::optional<OperationError> read_chapter_changes(napi_env env, napi_value value, ApiChanges& changes) {
    auto chapters = napi::read_property(env, value, "chapters");
    if (!chapters) return chapters.take_error();
    if (!chapters.value().present) return std::nullopt;
    changes.chapters.emplace();
    auto null_value = is_null(env, chapters.value().value);
    if (!null_value) return null_value.take_error();
    if (!null_value.value()) {
        // Checked here although each_element checks again, so that the message can say "an array
        // or null".
        auto array = is_array(env, chapters.value().value);
        if (!array) return array.take_error();
        if (!array.value())
            return at(napi::expected(env, chapters.value().value, napi_array_expected, "an array or null"), "chapters");
        auto e = each_element(env, chapters.value().value, "chapters", [&](napi_value item, const std::string& place) -> std::optional<OperationError> {
            ChapterEntry<napi::InputBuffer> chapter;
            if (auto failed = read_chapter(env, item, place, chapter)) return failed;
            auto& list = *changes.chapters;
            // Comparing with the last chapter is enough: each accepted start is at or after the
            // one before, so the list stays sorted. Starts 0, 10, 10 pass; 0, 10, 9 fails on
            // chapters[2].start.
            if (!list.empty() && chapter.start < list.back().start)
                return napi::status_error(napi_invalid_arg, "Expected a start at or after the previous chapter's on " + place + ".start");
            // Chapters without an id may repeat: a set id does not equal an unset optional, so
            // they do not clash with it either.
            if (chapter.id && std::any_of(list.begin(), list.end(), [&](const auto& other) { return other.id == chapter.id; }))
                return napi::status_error(napi_invalid_arg, "Expected a unique id, found '" + *chapter.id + "' again on " + place + ".id");
            list.push_back(std::move(chapter));
            return std::nullopt;
        });
        if (e) return e;
    }
    // Reached when `chapters` was given in any form, null included: {chapters: null} together with
    // a CHAP item third in `native` is refused on native[2].key. Without `chapters`, such native
    // items pass.
    for (size_t i = 0; i < changes.native.size(); ++i)
        if (names_chapter_item(changes.native[i].key))
            return napi::status_error(napi_invalid_arg, "Chapters and their native items cannot both be changed in one call on native[" +
                                                            std::to_string(i) + "].key");
    return std::nullopt;
}

}  // namespace melotag
