// Placeholder until Vorbis Comment is built.
#include "vorbis_comment.h"

namespace melotag::engine {

Result<Tag> parse_vorbis_comment(ByteView, bool) { return parse_error("unsupported"); }
ByteVec render_vorbis_comment(const Tag&, bool) { return {}; }
Result<Picture> parse_picture_block(ByteView) { return parse_error("unsupported"); }
ByteVec render_picture_block(const Picture&) { return {}; }

}  // namespace melotag::engine
