// MPEG audio and ADTS AAC streams: an optional ID3v2 tag in front, then frames, then
// optional APE and ID3v1 tags at the end. Only the ID3v2 tag is ever rewritten.
// This folder, mpeg/, holds MPEG audio and ADTS frames and properties; it uses core/, id3/ and ape/.
#include "engine/ape/tag.h"
#include "engine/ape/trailing_tags.h"
#include "engine/core/container.h"
#include "engine/id3/v1.h"
#include "engine/id3/v2.h"
#include "frame_sync.h"
#include "properties.h"

namespace melotag::engine {

namespace {

Error writing(ContainerType type, const Error& e) {
    if (e.kind == ErrorKind::Io) return e;
    return write_error(std::string(short_name(type)) + ": " + e.text);
}

Error no_frame(ContainerType type) { return parse_error(std::string(short_name(type)) + ": no frame found in the stream"); }

}  // namespace

Result<ParsedFile> parse_mpeg(ByteSource& source, ContainerType type) {
    ParsedFile file;
    file.container = type;
    auto first_tag = id3v2_size_at(source, 0);
    if (!first_tag) return first_tag.error();
    if (*first_tag) {
        auto bytes = source.read_vec(0, **first_tag);
        if (!bytes) return bytes.error();
        auto tag = parse_id3v2(*bytes);
        if (!tag) return tag.error();
        file.tags.push_back(std::move(*tag));
    }
    // Some taggers put a new tag in front of the old one: only the first is read and written.
    auto audio_start = leading_id3v2_end(source, 0);
    if (!audio_start) return audio_start.error();
    auto trailing = locate_trailing_tags(source, *audio_start);
    if (!trailing) return trailing.error();
    // Behind a tag the stream is looked for as detection does; a file that is a tag alone has none.
    std::optional<StreamStart> first;
    if (*audio_start > 0) {
        auto after = find_stream_after_tags(source, *audio_start, trailing->audio_end, type);
        if (!after) return after.error();
        if (!after->nothing && !after->stream) return no_frame(type);
        first = after->stream;
    } else {
        auto found = find_stream(source, 0, trailing->audio_end, type);
        if (!found) return found.error();
        if (!*found) return no_frame(type);
        first = *found;
    }
    if (first) {
        auto properties = read_stream_properties(source, *first, trailing->audio_end);
        if (!properties) return properties.error();
        file.properties = std::move(*properties);
    }
    if (trailing->ape && type == ContainerType::Mpeg) {
        auto region = source.read_vec(trailing->ape->offset, trailing->ape->length);
        if (!region) return region.error();
        // Until its bytes can be read, an APE tag stays in the file untouched and out of the list.
        if (auto ape = parse_ape_tag(*region)) file.tags.push_back(std::move(*ape));
    }
    if (trailing->id3v1) {
        auto block = source.read_vec(trailing->id3v1->offset, trailing->id3v1->length);
        if (!block) return block.error();
        file.tags.push_back(parse_id3v1(*block));
    }
    return file;
}

Status write_mpeg_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (!tag.modified) return ok();  // an untouched tag keeps its bytes
    if (tag.type != TagType::Id3v2) return write_error("Attempted to write a tag to a format that does not support it");
    // Every leading tag goes: the written one takes the place of all of them.
    auto old = leading_id3v2_end(target, 0);
    if (!old) return writing(type, old.error());
    const uint64_t old_size = *old;
    auto compact = render_id3v2(tag, 0);
    if (!compact) return compact.error();
    if (compact->empty()) return old_size == 0 ? ok() : target.replace(0, old_size, ByteView());
    // A tag that fits in the old one's space fills it exactly: nothing moves.
    if (old_size >= compact->size()) {
        auto padded = render_id3v2(tag, size_t(old_size - compact->size()));
        if (!padded) return padded.error();
        return target.overwrite(0, *padded);
    }
    auto grown = render_id3v2(tag, id3v2_padding);
    if (!grown) return grown.error();
    return target.replace(0, old_size, *grown);
}

}  // namespace melotag::engine
