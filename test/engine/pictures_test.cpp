// The stored MIME type of a new cover: sniffed bytes first, then the declared type, else JPEG.
#include "check.h"
#include "util/pictures.h"

using namespace melotag;

TEST_CASE("a cover's MIME type comes from its bytes, then its declared type, else JPEG") {
    using Bytes = std::vector<uint8_t>;
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    const Bytes png = {0x89, 'P', 'N', 'G'};
    const Bytes tiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0};
    // The first eight bytes equal those of the TIFF above; only the C and R at offset 8 differ.
    // The rows expect this not to count as TIFF, so the declared type is stored, or image/jpeg
    // when there is none.
    const Bytes raw = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 'C', 'R'};  // a camera raw file
    const Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    struct Row { Bytes bytes; std::optional<std::string> declared; std::string stored; };
    // Declared types are normalised on the way: IMAGE/JPG becomes image/jpeg and Image/PNG becomes
    // lower case. WebP is kept when declared but not recognised from its bytes, so undeclared WebP
    // data ends as image/jpeg.
    const Row rows[] = {
        {jpeg, "image/png", "image/jpeg"},
        {png, std::nullopt, "image/png"},
        {{'G', 'I', 'F', '8'}, std::nullopt, "image/gif"},
        {{'B', 'M'}, std::nullopt, "image/bmp"},
        {tiff, std::nullopt, "image/tiff"},
        {raw, "image/x-canon-cr2", "image/x-canon-cr2"},
        {raw, std::nullopt, "image/jpeg"},
        {{1, 2, 3}, "IMAGE/JPG", "image/jpeg"},
        {{1, 2, 3}, "Image/PNG", "image/png"},
        {{1, 2, 3}, "image/webp", "image/webp"},
        {webp, std::nullopt, "image/jpeg"},
        {{}, std::nullopt, "image/jpeg"},
    };
    for (const auto& row : rows) {
        auto p = picture_from_image(row.bytes, row.declared, std::nullopt);
        // Type 3 is the front cover.
        CHECK(p.type == 3);
        CHECK(p.mime == row.stored);
        CHECK(p.data == row.bytes);
    }
}

TEST_CASE("a picture reads back with a MIME type only when it names one of the five") {
    engine::Picture p;
    p.data = {1};
    struct Row { const char* stored; std::optional<std::string> read; };
    // The alias image/jpg reads back as image/jpeg, while image/webp, which may well be stored,
    // reads back as no type at all.
    const Row rows[] = {{"image/png", "image/png"}, {"image/jpg", "image/jpeg"}, {"image/webp", std::nullopt}, {"", std::nullopt}};
    for (const auto& row : rows) {
        p.mime = row.stored;
        CHECK(image_from_picture(p).mime_type == row.read);
    }
    p.description = "cover";
    CHECK(image_from_picture(p).description == "cover");
}
