// Placeholder until the APE tag format is built.
#include "ape_tag.h"

namespace melotag::engine {

Result<Tag> parse_ape_tag(ByteView) { return parse_error("unsupported"); }
Result<ByteVec> render_ape_tag(const Tag&) { return write_error("unsupported"); }

}  // namespace melotag::engine
