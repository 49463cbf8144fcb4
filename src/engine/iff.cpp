// Placeholder until this family is built.
#include "container.h"

namespace melotag::engine {

Result<ParsedFile> parse_iff(ByteSource&, ContainerType) { return parse_error("unsupported"); }
Status write_iff_tag(ByteTarget&, ContainerType, const Tag&) { return write_error("Attempted to write a tag to a format that does not support it"); }

}  // namespace melotag::engine
