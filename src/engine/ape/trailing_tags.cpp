#include "trailing_tags.h"

#include "engine/id3/v1.h"
#include "tag.h"

namespace melotag::engine {

Result<TrailingTags> locate_trailing_tags(ByteSource& source, uint64_t floor) {
    TrailingTags found;
    uint64_t end = source.size();
    if (end >= floor + id3v1_size) {
        auto block = source.read_vec(end - id3v1_size, 3);
        if (!block) return block.error();
        if (has_at(*block, 0, "TAG")) {
            found.id3v1 = ByteRange{end - id3v1_size, id3v1_size};
            end -= id3v1_size;
        }
    }
    if (end >= floor + ape_footer_size) {
        auto footer = source.read_vec(end - ape_footer_size, ape_footer_size);
        if (!footer) return footer.error();
        const ByteView f = *footer;
        if (has_at(f, 0, "APETAGEX")) {
            const uint32_t version = le32(f.data() + 8);
            const uint64_t size = le32(f.data() + 12);  // items and footer
            const bool has_header = version >= 2000 && (le32(f.data() + 20) & 0x80000000u);
            const uint64_t whole = size + (has_header ? ape_footer_size : 0);
            if (size < ape_footer_size || whole > end - floor)
                return parse_error("Encountered an invalid item size, either too big or too small to be valid");
            found.ape = ByteRange{end - whole, whole};
            end -= whole;
        }
    }
    found.audio_end = end;
    return found;
}

}  // namespace melotag::engine
