// The tag fields of one file as the operations exchange them. `Bytes` is owned bytes on
// the worker side; the binding instantiates it with a borrowed Buffer for its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace melotag {

struct ApiPosition {
    std::optional<uint32_t> no;
    std::optional<uint32_t> of;
};

template <class Bytes>
struct ApiImage {
    Bytes data;
    std::optional<std::string> mime_type;
    std::optional<std::string> description;
};

template <class Bytes>
struct AudioTags {
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> artists;
    std::optional<std::string> album;
    std::optional<uint32_t> year;
    std::optional<std::string> genre;
    std::optional<ApiPosition> track;
    std::optional<std::vector<std::string>> album_artists;
    std::optional<std::string> comment;
    std::optional<ApiPosition> disc;
    std::optional<ApiImage<Bytes>> image;
};

using ImageRecord = ApiImage<std::vector<uint8_t>>;
using TagRecord = AudioTags<std::vector<uint8_t>>;

}  // namespace melotag
