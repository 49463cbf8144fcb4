// The FLAC picture block body: also the payload of Ogg's METADATA_BLOCK_PICTURE field.
#include <optional>

#include "engine/core/image_header.h"
#include "comment.h"

namespace melotag::engine {

namespace {

// Reads fields front to back; every length is checked against what is left.
class BlockReader {
public:
    explicit BlockReader(ByteView bytes) : bytes_(bytes) {}
    std::optional<uint32_t> u32() {
        if (bytes_.size() - at_ < 4) return std::nullopt;
        const uint32_t value = be32(bytes_.data() + at_);
        at_ += 4;
        return value;
    }
    // The returned view borrows from the input. A length larger than the rest gives nullopt, while
    // a length of 0 gives an empty view, which is valid.
    std::optional<ByteView> counted() {
        const auto length = u32();
        if (!length || *length > bytes_.size() - at_) return std::nullopt;
        ByteView part = bytes_.subspan(at_, *length);
        at_ += *length;
        return part;
    }

private:
    ByteView bytes_;
    size_t at_ = 0;
};

Error invalid_picture() { return parse_error("Picture: Encountered invalid data"); }

}  // namespace

// The fields have no markers, so they must be read in exactly this order. Any missing piece fails
// the whole block; bytes after the image data are ignored.
Result<Picture> parse_picture_block(ByteView body) {
    BlockReader reader(body);
    Picture picture;
    const auto type = reader.u32();
    // The block has 32 bits for the type but Picture keeps 8. Without this check 259 would
    // silently turn into 3.
    if (!type || *type > 255) return invalid_picture();
    picture.type = uint8_t(*type);
    const auto mime = reader.counted();
    if (!mime) return invalid_picture();
    picture.mime = to_string(*mime);
    const auto description = reader.counted();
    if (!description) return invalid_picture();
    picture.description = to_string(*description);
    // The order of the pointers is the order in the block and must match the one in
    // render_picture_block.
    for (uint32_t* field : {&picture.width, &picture.height, &picture.depth, &picture.colors}) {
        const auto value = reader.u32();
        if (!value) return invalid_picture();
        *field = *value;
    }
    const auto data = reader.counted();
    if (!data) return invalid_picture();
    picture.data.assign(data->begin(), data->end());
    return picture;
}

ByteVec render_picture_block(const Picture& picture) {
    // A picture read from a file keeps the dimensions stored with it; a new one gets
    // them from its image header.
    uint32_t width = picture.width, height = picture.height, depth = picture.depth, colors = picture.colors;
    // Measures only when all four are zero. A single stored value keeps the other three as they
    // are, zeros included. The results go into a scratch Picture, so the caller's stays unchanged.
    if (!width && !height && !depth && !colors) {
        Picture measured;
        read_image_dimensions(picture.data, measured);
        width = measured.width, height = measured.height, depth = measured.depth, colors = measured.colors;
    }
    ByteVec out;
    // The 32 is eight numbers of 4 bytes: the type, three lengths and the four dimension fields.
    out.reserve(32 + picture.mime.size() + picture.description.size() + picture.data.size());
    put_be32(out, picture.type);
    put_be32(out, uint32_t(picture.mime.size()));
    append(out, picture.mime);
    put_be32(out, uint32_t(picture.description.size()));
    append(out, picture.description);
    for (uint32_t field : {width, height, depth, colors}) put_be32(out, field);
    put_be32(out, uint32_t(picture.data.size()));
    append(out, picture.data);
    return out;
}

}  // namespace melotag::engine
