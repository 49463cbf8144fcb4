// The content of ID3v2 frames that the reader keeps as their own bytes: decoded on
// demand, so a frame nobody asks about is written back exactly as it was read.
#include "v2.h"
#include "v2_frames.h"
#include "v2_text.h"

namespace melotag::engine {

namespace {

using namespace id3v2;
namespace text = id3v2_text;

// Owner (Latin-1, NUL-terminated), then the data.
Id3v2FrameContent owner_and_data(ByteView c) {
    Id3v2FrameContent content;
    auto owner = text::decode_terminated(text::latin1, c, 0);
    content.description = std::move(owner.text);
    content.data.assign(c.begin() + std::min(owner.next, c.size()), c.end());
    return content;
}

std::optional<Id3v2FrameContent> text_values(ByteView c) {
    if (c.empty() || !text::known_encoding(c[0])) return std::nullopt;
    Id3v2FrameContent content;
    content.values = text::decode_values(c[0], c.subspan(1));
    if (content.values.empty()) content.values.emplace_back();
    return content;
}

}  // namespace

std::optional<Id3v2FrameContent> id3v2_frame_content(const Item& item) {
    if (item.kind != ValueKind::Binary || item.native_key.size() != 4) return std::nullopt;
    if (item.flags & (fmt_compressed | fmt_encrypted)) return std::nullopt;
    ByteView c(item.binary);
    if (item.flags & fmt_grouping) {
        if (c.empty()) return std::nullopt;
        c = c.subspan(1);
    }
    const std::string_view id = item.native_key;
    if (id == "UFID" || id == "PRIV" || id == "POPM") return owner_and_data(c);
    if (id == "USLT") {
        if (c.size() < 4 || !text::known_encoding(c[0])) return std::nullopt;
        Id3v2FrameContent content;
        content.language = text::latin1_to_utf8(c.subspan(1, 3));
        auto description = text::decode_terminated(c[0], c, 4);
        content.description = std::move(description.text);
        // Up to a terminator: some writers end the lyrics with one, which is no part of them.
        content.values.push_back(text::decode_terminated(c[0], c, description.next).text);
        return content;
    }
    if (id == "WXXX") {
        if (c.empty() || !text::known_encoding(c[0])) return std::nullopt;
        Id3v2FrameContent content;
        auto description = text::decode_terminated(c[0], c, 1);
        content.description = std::move(description.text);
        const ByteView url = c.subspan(std::min(description.next, c.size()));
        auto end = text::decode_terminated(text::latin1, url, 0);
        content.values.push_back(std::move(end.text));
        return content;
    }
    if (id[0] == 'W') {
        Id3v2FrameContent content;
        content.values.push_back(text::decode_terminated(text::latin1, c, 0).text);
        return content;
    }
    if (is_text_frame(id)) return text_values(c);
    return std::nullopt;
}

ByteVec id3v2_owner_body(std::string_view owner, ByteView data) {
    ByteVec body;
    append(body, owner);
    body.push_back(0);
    append(body, data);
    return body;
}

}  // namespace melotag::engine
