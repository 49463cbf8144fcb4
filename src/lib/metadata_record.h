// What readMetadata gives for one file: its audio properties, the tags it holds and the
// primary tag's fields. Built on the worker from one parse; the JavaScript object is made
// from it in js_metadata.cpp. More parts of the record go here as members, each with its
// own key in that conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/container.h"
#include "util/metadata_entries.h"
#include "util/tag_record.h"

namespace melotag {

// Every member but the container is absent when the file does not give it.
struct PropertiesRecord {
    std::string container;  // "MPEG", "FLAC", "Ogg Vorbis", ...
    std::optional<std::string> codec;
    std::optional<bool> lossless;
    std::optional<double> duration;  // seconds
    bool duration_estimated = false;  // shown only when true
    std::optional<uint32_t> bitrate;  // bits per second
    std::optional<uint32_t> sample_rate;
    std::optional<uint32_t> channels;
    std::optional<uint32_t> bits_per_sample;
};

// A tag of the file other than the primary one: its own items and pictures, which the
// merged fields may not hold (an item no field maps, a cover in a second tag).
struct OtherTagRecord {
    std::string type;  // as in tag_types
    std::vector<NativeRecord> native;
    std::vector<PictureRecord> pictures;
};

struct MetadataRecord {
    PropertiesRecord properties;
    std::vector<std::string> tag_types;  // in file order: "ID3v2.4", "APE", ...
    TagRecord tags;                      // what readTags gives
    MetadataFields full;                 // fields, pictures and the primary tag's own items
    std::vector<ChapterRecord> chapters;  // part of `full`
    std::vector<OtherTagRecord> other_tags;  // part of `full`: in file order
    std::optional<std::string> chapter_format;  // "ID3v2", "QuickTime", ...: where they came from
    bool with_full = true;               // false: `full` was not read and is not shown
};

// "MPEG", "AAC", "FLAC", ...: the name a container goes by in the record.
std::string_view container_name(engine::ContainerType type);
PropertiesRecord properties_record(engine::ContainerType type, const engine::AudioProperties& properties);
// "ID3v2.3", "Vorbis Comment", ...
std::string tag_type_name(const engine::Tag& tag);

}  // namespace melotag
