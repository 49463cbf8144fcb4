// Placeholder until ID3v2 is built.
#include "id3v2.h"

namespace melotag::engine {

Result<std::optional<uint64_t>> id3v2_size_at(ByteSource&, uint64_t) { return std::optional<uint64_t>{}; }
Result<Tag> parse_id3v2(ByteView) { return parse_error("unsupported"); }
Result<ByteVec> render_id3v2(const Tag&, size_t) { return write_error("unsupported"); }

}  // namespace melotag::engine
