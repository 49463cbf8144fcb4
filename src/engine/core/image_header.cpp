#include "image_header.h"

namespace melotag::engine {

const char* sniff_image_mime(ByteView b) {
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    if (b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "image/png";
    if (has_at(b, 0, "GIF")) return "image/gif";
    if (has_at(b, 0, "BM")) return "image/bmp";
    // A TIFF with "CR" at offset 8 is a camera raw file, not a picture we name.
    if (b.size() >= 10 && (has_at(b, 0, std::string_view("II*\0", 4)) || has_at(b, 0, std::string_view("MM\0*", 4))) &&
        b[8] != 'C' && b[9] != 'R')
        return "image/tiff";
    return nullptr;
}

static void png_dimensions(ByteView b, Picture& p) {
    // Signature (8), IHDR length (4), "IHDR", width, height, bit depth, colour type.
    if (b.size() < 26 || !has_at(b, 12, "IHDR")) return;
    static constexpr uint8_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    const uint8_t bit_depth = b[24], colour_type = b[25];
    if (colour_type > 6 || channels[colour_type] == 0) return;
    p.width = be32(b.data() + 16);
    p.height = be32(b.data() + 20);
    p.depth = colour_type == 3 ? 24u : uint32_t(bit_depth) * channels[colour_type];
}

static void jpeg_dimensions(ByteView b, Picture& p) {
    size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return;
        const uint8_t marker = b[at + 1];
        if (marker == 0xFF) { ++at; continue; }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) { at += 2; continue; }
        const size_t length = be16(b.data() + at + 2);
        if (length < 2) return;
        const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header) {
            if (at + 10 > b.size()) return;
            p.depth = uint32_t(b[at + 4]) * b[at + 9];
            p.height = be16(b.data() + at + 5);
            p.width = be16(b.data() + at + 7);
            return;
        }
        if (marker == 0xDA || marker == 0xD9) return;  // the image data starts: no frame header
        at += 2 + length;
    }
}

void read_image_dimensions(ByteView bytes, Picture& picture) {
    picture.width = picture.height = picture.depth = picture.colors = 0;
    const char* mime = sniff_image_mime(bytes);
    if (!mime) return;
    if (std::string_view(mime) == "image/png") png_dimensions(bytes, picture);
    else if (std::string_view(mime) == "image/jpeg") jpeg_dimensions(bytes, picture);
}

void read_image_dimensions(Picture& picture) { read_image_dimensions(picture.data, picture); }

}  // namespace melotag::engine
