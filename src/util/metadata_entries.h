// The full metadata of one file as the operations exchange it: the fields of the field
// table, every picture, and the primary tag's own items. `Bytes` is owned bytes on the
// worker side; the binding instantiates it with a borrowed Buffer for its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/chapters.h"
#include "tag_record.h"

namespace melotag {

// One field's value; which member holds it follows the row's kind.
struct FieldValue {
    std::string text;                // Text
    std::vector<std::string> texts;  // List
    uint32_t number = 0;             // Number
    ApiPosition pair;                // Pair
    bool flag = false;               // Boolean
};

struct FieldEntry {
    size_t row = 0;                    // into field_table()
    std::optional<FieldValue> value;   // nullopt in changes: remove the field
};

template <class Bytes>
struct PictureEntry {
    uint8_t type = 3;
    std::string mime_type;  // as stored; empty when the format stores none
    std::string description;
    Bytes data;
    size_t size = 0;        // the picture's bytes, also when they were left out
    uint32_t width = 0, height = 0;
};

template <class Bytes>
struct NativeEntry {
    std::string key;
    // Text, or bytes; neither in changes: remove every item under the key.
    std::optional<std::string> text;
    std::optional<Bytes> data;
};

// One chapter, times in seconds as the record gives them.
template <class Bytes>
struct ChapterEntry {
    std::optional<std::string> id;
    double start = 0;
    std::optional<double> end;
    std::optional<std::string> title, subtitle, url;
    std::optional<PictureEntry<Bytes>> picture;
    bool hidden = false;
};

using PictureRecord = PictureEntry<std::vector<uint8_t>>;
using ChapterRecord = ChapterEntry<std::vector<uint8_t>>;
using NativeRecord = NativeEntry<std::vector<uint8_t>>;

struct MetadataFields {
    std::vector<FieldEntry> fields;  // in table order, present fields only
    std::vector<PictureRecord> pictures;
    std::vector<NativeRecord> native;
    bool picture_bytes = true;  // false: the pictures were read without their bytes
};

template <class Bytes>
struct MetadataChanges {
    std::vector<FieldEntry> fields;
    std::optional<std::vector<PictureEntry<Bytes>>> pictures;  // when given, the whole list
    std::vector<NativeEntry<Bytes>> native;
    // Absent: every chapter byte is kept; empty (null or []): all removed; else the whole list.
    std::optional<std::vector<ChapterEntry<Bytes>>> chapters;
    uint8_t id3v2_version = 4;
    engine::Mp4ChapterForms mp4_chapters = engine::Mp4ChapterForms::Both;
};

using ChangesRecord = MetadataChanges<std::vector<uint8_t>>;

}  // namespace melotag
