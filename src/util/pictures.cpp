/*
 * Converts pictures both ways between the record's image and the engine's Picture, with one table
 * tying each KnownImage to its MIME text. On the way in, recognised bytes outrank the declared
 * text; on the way back only the stored text is consulted, never the bytes. The functions share no
 * mutable state, so they can be called in any order.
 */
#include "pictures.h"

#include <array>

#include "engine/core/image_header.h"

namespace melotag {

namespace {

struct ImageName {
    KnownImage type;
    std::string_view text;
};

// Rows must stay in the enum's order, because mime_text indexes by the enum value: Tiff is 2 and
// takes the third row.
constexpr std::array<ImageName, 5> image_names = {{
    {KnownImage::Png, "image/png"},
    {KnownImage::Jpeg, "image/jpeg"},
    {KnownImage::Tiff, "image/tiff"},
    {KnownImage::Bmp, "image/bmp"},
    {KnownImage::Gif, "image/gif"},
}};

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

}  // namespace

std::string_view mime_text(KnownImage type) { return image_names[static_cast<size_t>(type)].text; }

std::optional<KnownImage> sniff_image_type(engine::ByteView bytes) {
    const char* mime = engine::sniff_image_mime(bytes);
    if (!mime) return std::nullopt;
    // A sniffed type without a row here ends as nullopt, just like unrecognised bytes.
    for (const auto& name : image_names)
        if (name.text == mime) return name.type;
    return std::nullopt;
}

// The five names are ASCII; no other character lowercases onto an ASCII letter that
// would complete one of them, so an ASCII lowercase compares the same as a full one.
std::optional<KnownImage> mime_from_text(std::string_view text) {
    const std::string lower = ascii_lower(text);
    // This alias has no row in the table, so it is matched first: "IMAGE/JPG" is lowercased and
    // gives Jpeg.
    if (lower == "image/jpg") return KnownImage::Jpeg;
    for (const auto& name : image_names)
        if (name.text == lower) return name.type;
    return std::nullopt;
}

engine::Picture picture_from_image(std::vector<uint8_t> bytes, const std::optional<std::string>& mime,
                                   const std::optional<std::string>& description) {
    engine::Picture picture;
    picture.type = 3;
    picture.description = description.value_or(std::string());
    if (auto sniffed = sniff_image_type(bytes)) picture.mime = mime_text(*sniffed);
    else if (mime) {
        auto declared = mime_from_text(*mime);
        // An unknown declared text is stored with its original case, since the lowercase copy
        // serves only for comparing.
        picture.mime = declared ? std::string(mime_text(*declared)) : *mime;
    } else picture.mime = mime_text(KnownImage::Jpeg);
    picture.data = std::move(bytes);
    return picture;
}

ImageRecord image_from_picture(engine::Picture&& picture) {
    ImageRecord image;
    image.data = std::move(picture.data);
    if (!picture.description.empty()) image.description = std::move(picture.description);
    // Stored texts such as 'image/jpg' or 'IMAGE/PNG' name a known type too.
    if (auto known = mime_from_text(picture.mime)) image.mime_type = std::string(mime_text(*known));
    return image;
}

// The temporary copy selects the rvalue overload, so this does not call itself and the caller's
// picture stays intact.
ImageRecord image_from_picture(const engine::Picture& picture) { return image_from_picture(engine::Picture(picture)); }

}  // namespace melotag
