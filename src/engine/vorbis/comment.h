// Vorbis Comment, the tag of FLAC, Ogg Vorbis, Opus and Speex. Pictures travel as
// FLAC picture blocks (in Ogg: base64 of one, in "METADATA_BLOCK_PICTURE").
// This folder, vorbis/, is the Vorbis Comment format and its FLAC picture blocks; it uses core/ alone.
#pragma once

#include "engine/core/result.h"
#include "engine/core/tag.h"

namespace melotag::engine {

// Parses the comment body: vendor length, vendor, count, fields (no codec framing).
// `pictures_from_fields` turns METADATA_BLOCK_PICTURE fields into pictures (Ogg).
Result<Tag> parse_vorbis_comment(ByteView body, bool pictures_from_fields);

// The length of the comment body at the start of `packet`: what follows it is codec
// framing (Vorbis' framing bit, Opus' extra data) that a rewrite keeps.
Result<size_t> vorbis_comment_length(ByteView packet);

// Renders the body; with `pictures_as_fields`, the pictures become METADATA_BLOCK_PICTURE fields.
ByteVec render_vorbis_comment(const Tag& tag, bool pictures_as_fields);

// The FLAC picture block body, shared with Ogg.
Result<Picture> parse_picture_block(ByteView body);
ByteVec render_picture_block(const Picture& picture);

}  // namespace melotag::engine
