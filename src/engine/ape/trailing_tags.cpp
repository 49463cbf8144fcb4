#include "trailing_tags.h"

#include <algorithm>

#include "engine/id3/v1.h"
#include "tag.h"

namespace melotag::engine {

// The last bytes hold both footers: an ID3v1 tag's, and an APE tag's footer before it or
// at the very end. They are read at once, so a source far away is asked once.
Result<TrailingTags> locate_trailing_tags(ByteSource& source, uint64_t floor) {
    TrailingTags found;
    uint64_t end = source.size();
    const uint64_t span = std::min<uint64_t>(end - std::min(end, floor), id3v1_size + ape_footer_size);
    auto last = source.read_vec(end - span, span);
    if (!last) return last.error();
    const ByteView tail = *last;
    if (span >= id3v1_size && has_at(tail, size_t(span - id3v1_size), "TAG")) {
        found.id3v1 = ByteRange{end - id3v1_size, id3v1_size};
        end -= id3v1_size;
    }
    const uint64_t footer_end = span - (source.size() - end);  // where the APE footer would end in `tail`
    if (footer_end >= ape_footer_size) {
        const ByteView f = tail.subspan(size_t(footer_end - ape_footer_size), ape_footer_size);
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
