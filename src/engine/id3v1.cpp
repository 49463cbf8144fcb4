// Placeholder until ID3v1 is built.
#include "id3v1.h"

namespace melotag::engine {

Tag parse_id3v1(ByteView) { return Tag(TagType::Id3v1); }

}  // namespace melotag::engine
