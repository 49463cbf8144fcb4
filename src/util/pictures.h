// Pictures between the record's image and a tag's pictures: the stored MIME type comes
// from the bytes first, then from the declared type, else JPEG.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/tag.h"
#include "tag_record.h"

namespace melotag {

enum class KnownImage { Png, Jpeg, Tiff, Bmp, Gif };

std::string_view mime_text(KnownImage type);
std::optional<KnownImage> sniff_image_type(engine::ByteView bytes);
// A known type, or nullopt for a MIME text none of the five names (kept as declared).
std::optional<KnownImage> mime_from_text(std::string_view text);

engine::Picture picture_from_image(std::vector<uint8_t> bytes, const std::optional<std::string>& mime,
                                   const std::optional<std::string>& description);
ImageRecord image_from_picture(const engine::Picture& picture);
// The same, taking the picture's bytes instead of copying them.
ImageRecord image_from_picture(engine::Picture&& picture);

}  // namespace melotag
