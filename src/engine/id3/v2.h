// ID3v2: read versions 2.2, 2.3 and 2.4, write 2.4. Used by MPEG, AAC, WAV, AIFF and
// (kept as read) FLAC, Monkey's Audio and Musepack.
// This folder, id3/, is the ID3 tag format (v1, v2 read and write, frames, text encodings, genres);
// it uses core/ alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/result.h"
#include "engine/core/stream.h"
#include "engine/core/tag.h"

namespace melotag::engine {

constexpr size_t id3v2_padding = 1024;
constexpr size_t id3v2_header_size = 10;

// The whole size of a tag starting at `offset` (header, frames, padding, footer),
// or nullopt when no ID3v2 header stands there.
Result<std::optional<uint64_t>> id3v2_size_at(ByteSource& source, uint64_t offset);

// Where the tags that stand one after another from `offset` end (at most 16 of them);
// `offset` itself when none stands there. Some taggers put a new tag in front of the old one.
Result<uint64_t> leading_id3v2_end(ByteSource& source, uint64_t offset);

// Parses a complete tag (header included) into a generic tag.
Result<Tag> parse_id3v2(ByteView tag_bytes);
// The same for a tag whose header declares more bytes than `tag_bytes` holds, as where a
// chunk that holds a tag was given a size that leaves its padding out: the frames in those
// bytes are read.
Result<Tag> parse_id3v2_cut(ByteView tag_bytes);

// Renders a tag as ID3v2.4 (or 2.3 when its write_version is 3) with `padding` zero bytes
// after the frames. A tag with neither items nor pictures renders as nothing.
Result<ByteVec> render_id3v2(const Tag& tag, size_t padding);

// What a frame kept as its own bytes (an Other item with a binary value) holds, for the
// frames whose layout is known: text frames (values), URL frames (one value), USLT
// (language, description, one value), WXXX (description, one value), UFID, PRIV and POPM
// (the owner or e-mail as description, the rest as data). Nullopt for any other frame,
// and for compressed or encrypted ones.
struct Id3v2FrameContent {
    std::vector<std::string> values;
    std::string description;
    std::string language;
    ByteVec data;
};
std::optional<Id3v2FrameContent> id3v2_frame_content(const Item& item);

// The body of an owner-and-data frame (UFID, PRIV; POPM with the rating and counter as data).
ByteVec id3v2_owner_body(std::string_view owner, ByteView data);

}  // namespace melotag::engine
