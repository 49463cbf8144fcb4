/*
 * Builds small FLAC files in memory, runs them through parse_flac and write_flac_tag, and checks
 * both the bytes and the tags that come out. flac_file lays out the marker, a chain of typed
 * blocks and a few audio bytes. blocks_of walks such a chain on its own, without the parser, so a
 * layout mistake by the writer cannot be hidden by the same mistake in the reader. A rewrite works
 * on a MemorySource, and take() hands back the edited bytes for a second look. The tests share
 * constant sample blocks and no changing state.
 */
#include <string>
#include <vector>

#include "check.h"
#include "engine/core/container.h"
#include "engine/vorbis/comment.h"

using namespace melotag::engine;

namespace {

// The type is held without the last flag: flac_file sets that flag by position and blocks_of
// strips it, so blocks from both sides compare directly.
struct RawBlock {
    uint8_t type;
    ByteVec body;
};

// Read as a block header, FF F8 69 08 gives type 127 and length 0xF86908, so a chain that runs on
// into the audio cannot pass as valid.
const ByteVec audio_frames = {0xFF, 0xF8, 0x69, 0x08, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};

ByteVec streaminfo() {
    ByteVec body(34, 0);
    // The sample rate takes 20 bits from byte 10 on: 01 F4 0 is 0x01F40, or 8000. The next three
    // bits hold the channel count less one, so zero means mono.
    body[10] = 0x01, body[11] = 0xF4, body[12] = 0x00;  // 8000 Hz, 1 channel
    return body;
}

ByteVec comment(const std::string& title, const std::string& vendor = "vendor") {
    Tag tag(TagType::VorbisComment);
    tag.vendor = vendor;
    Item item;
    item.key = ItemKey::Title;
    item.text = title;
    tag.items.push_back(item);
    return render_vorbis_comment(tag, false);
}

ByteVec flac_file(const std::vector<RawBlock>& blocks) {
    ByteVec out = {'f', 'L', 'a', 'C'};
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The top bit marks the last block. A final comment block is therefore 0x84, and one in
        // the middle is 0x04.
        out.push_back(uint8_t(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
        put_be24(out, uint32_t(blocks[i].body.size()));
        append(out, blocks[i].body);
    }
    append(out, audio_frames);
    return out;
}

// The blocks of a file, or nothing when its chain is broken or a last flag is misplaced.
std::vector<RawBlock> blocks_of(ByteView file, size_t* audio_at = nullptr) {
    std::vector<RawBlock> blocks;
    // Starts behind the four marker bytes, which are not checked here.
    size_t at = 4;
    while (at + 4 <= file.size()) {
        const uint8_t head = file[at];
        const size_t length = be24(file.data() + at + 1);
        // The length excludes the four header bytes, so both are added before comparing. A block
        // may end exactly at the end of the file.
        if (at + 4 + length > file.size()) return {};
        blocks.push_back({uint8_t(head & 0x7F), ByteVec(file.begin() + at + 4, file.begin() + at + 4 + length)});
        at += 4 + length;
        if (head & 0x80) {
            // Written only on success; a caller's value stays as it was when the chain is broken.
            if (audio_at) *audio_at = at;
            return blocks;
        }
    }
    // The bytes ran out before a block carried the last flag.
    return {};
}

// Unlike comment(), this leaves the vendor unset, as a tag does that was not read from a file.
Tag titled(const std::string& title) {
    Tag tag(TagType::VorbisComment);
    Item item;
    item.key = ItemKey::Title;
    item.text = title;
    tag.items.push_back(item);
    return tag;
}

std::vector<uint8_t> types_of(const std::vector<RawBlock>& blocks) {
    std::vector<uint8_t> types;
    for (const auto& b : blocks) types.push_back(b.type);
    return types;
}

// The bodies are filler with recognisable bytes: the tests only ask that they come through a
// rewrite unchanged.
const RawBlock seektable{3, ByteVec(18, 0xAB)};
const RawBlock application{2, {'t', 'e', 's', 't', 1, 2, 3}};

}  // namespace

TEST_CASE("flac rewrite reuses padding wherever it stands, or grows by the preferred amount") {
    const std::string title = "a new title";
    // The size of the new comment block where the file has no comment to take a vendor from.
    const size_t new_comment = 4 + comment(title, "").size();
    struct Case {
        const char* what;
        std::vector<RawBlock> blocks;
        bool audio_stays;
    };
    // With N for new_comment, the last three cases turn on what is left of the old padding block,
    // header included. A body of N - 4 occupies N and leaves nothing; a body of N leaves 4 bytes,
    // an empty padding block; a body of N - 2 leaves 2 bytes, too few for a header, so the audio
    // has to move.
    const std::vector<Case> cases = {
        {"padding last", {{0, streaminfo()}, seektable, {4, comment("old")}, {1, ByteVec(500)}}, true},
        {"padding first", {{0, streaminfo()}, {1, ByteVec(500)}, seektable, {4, comment("old")}}, true},
        {"no padding", {{0, streaminfo()}, seektable, {4, comment("old")}}, false},
        {"no comment yet", {{0, streaminfo()}, application, {1, ByteVec(500)}}, true},
        {"exact fit", {{0, streaminfo()}, {1, ByteVec(new_comment - 4)}}, true},
        {"room for a padding header", {{0, streaminfo()}, {1, ByteVec(new_comment)}}, true},
        {"fits, no room for a padding header", {{0, streaminfo()}, {1, ByteVec(new_comment - 2)}}, false},
    };
    for (const Case& c : cases) {
        const ByteVec original = flac_file(c.blocks);
        MemorySource target(original);
        CHECK(bool(write_flac_tag(target, ContainerType::Flac, titled(title))));
        const ByteVec result = target.take();
        size_t audio_at = 0;
        const auto blocks = blocks_of(result, &audio_at);
        CHECK(!blocks.empty());
        // Without a chain, audio_at is still 0 and blocks[0] does not exist, so the remaining
        // checks are skipped for this case.
        if (blocks.empty()) continue;
        CHECK((ByteVec(result.begin() + audio_at, result.end()) == audio_frames));
        // Equal size together with the intact audio at the end means the audio did not move.
        CHECK((result.size() == original.size()) == c.audio_stays);
        // When the file has to grow, it also gains fresh padding of 1024 bytes at the end of the
        // chain, so that the next edit can stay in place.
        if (!c.audio_stays) CHECK(blocks.back().type == 1 && blocks.back().body.size() == 1024);

        // Untouched blocks keep their bytes and order; exactly one comment, no stale padding.
        std::vector<ByteVec> kept_before, kept_after;
        // Types 1 and 4 are padding and comment, the two kinds the writer may replace, merge or
        // move.
        for (const auto& b : c.blocks) if (b.type != 1 && b.type != 4) kept_before.push_back(b.body);
        size_t comments = 0, paddings = 0;
        for (const auto& b : blocks) {
            if (b.type == 4) ++comments;
            else if (b.type == 1) ++paddings;
            else kept_after.push_back(b.body);
        }
        CHECK(kept_after == kept_before);
        CHECK(comments == 1 && paddings <= 1);
        CHECK(blocks[0].type == 0);

        MemorySource reread(result);
        auto parsed = parse_flac(reread, ContainerType::Flac);
        CHECK(bool(parsed) && parsed->tags.size() == 1 && parsed->tags[0].items.size() == 1 &&
              parsed->tags[0].items[0].text == title);
        CHECK(parsed && parsed->properties.sample_rate == 8000 && parsed->properties.channels == 1);

        // Saving the same tag again changes nothing.
        MemorySource again(result);
        CHECK(bool(write_flac_tag(again, ContainerType::Flac, titled(title))));
        CHECK(again.take() == result);
    }
}

TEST_CASE("flac clearing drops comment and picture blocks and keeps the rest") {
    Picture cover;
    cover.mime = "image/png";
    cover.data = {1, 2, 3};
    // Picture type 3, then a MIME length of 0xFFFFFFFF in a body of eight bytes, so it cannot be
    // decoded as a picture.
    ByteVec broken_picture = {0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF};
    const ByteVec original = flac_file({{0, streaminfo()}, {4, comment("old")}, {6, render_picture_block(cover)},
                                        application, {6, broken_picture}, {1, ByteVec(100)}});
    MemorySource source(original);
    auto parsed = parse_flac(source, ContainerType::Flac);
    // One picture, not two: the undecodable block is passed over without failing the whole file.
    CHECK(bool(parsed) && parsed->tags.size() == 1 && parsed->tags[0].pictures.size() == 1);

    MemorySource target(original);
    CHECK(bool(write_flac_tag(target, ContainerType::Flac, Tag(TagType::VorbisComment))));
    const ByteVec result = target.take();
    const auto blocks = blocks_of(result);
    // The first type 6 block is gone, but the undecodable one stays, since it never appeared in
    // the tag and clearing it would lose data unseen.
    CHECK((types_of(blocks) == std::vector<uint8_t>{0, 2, 6, 1}));
    if (blocks.size() == 4) CHECK(blocks[1].body == application.body && blocks[2].body == broken_picture);
    // The space of the dropped blocks goes to the padding, so the audio keeps its place.
    CHECK(result.size() == original.size());

    MemorySource reread(result);
    auto cleared = parse_flac(reread, ContainerType::Flac);
    CHECK(bool(cleared) && cleared->tags.empty());
}

TEST_CASE("flac pictures become picture blocks after the comment") {
    Tag tag = titled("t");
    Picture cover;
    cover.mime = "image/jpeg";
    cover.description = "front";
    // More than 65,535 bytes, so the block length needs the top byte of its three-byte field.
    cover.data = ByteVec(300'000, 0x42);
    tag.pictures.push_back(cover);
    const ByteVec input = flac_file({{0, streaminfo()}, seektable});
    MemorySource target(input);
    CHECK(bool(write_flac_tag(target, ContainerType::Flac, tag)));
    const ByteVec result = target.take();
    // The seek table keeps its place ahead of the new comment, and the padding comes last.
    CHECK((types_of(blocks_of(result)) == std::vector<uint8_t>{0, 3, 4, 6, 1}));
    MemorySource reread(result);
    auto parsed = parse_flac(reread, ContainerType::Flac);
    CHECK(bool(parsed) && parsed->tags.size() == 1 && parsed->tags[0].pictures.size() == 1);
    if (parsed && parsed->tags.size() == 1 && parsed->tags[0].pictures.size() == 1) {
        CHECK(parsed->tags[0].pictures[0].data == cover.data && parsed->tags[0].pictures[0].description == "front");
    }
}

TEST_CASE("flac pictures in comment fields are read after the blocks, a repeat of a block once") {
    Picture block_cover, field_only;
    block_cover.mime = field_only.mime = "image/png";
    block_cover.data = ByteVec(40, 0x11);
    // A different type and different data keep this picture from counting as a repeat of the
    // first.
    field_only.type = 4;
    field_only.data = ByteVec(30, 0x22);
    Tag tag = titled("t");
    tag.pictures = {block_cover, field_only};
    // The comment holds both as fields; the first is also a picture block.
    const ByteVec input = flac_file({{0, streaminfo()}, {4, render_vorbis_comment(tag, true)}, {6, render_picture_block(block_cover)}});
    MemorySource source(input);
    auto parsed = parse_flac(source, ContainerType::Flac);
    CHECK(bool(parsed) && parsed->tags.size() == 1);
    if (!parsed || parsed->tags.size() != 1) return;
    const std::vector<Picture>& pictures = parsed->tags[0].pictures;
    // Block pictures come first, then those from fields. block_cover occurs in both places but is
    // listed once.
    CHECK(pictures.size() == 2 && pictures[0].data == block_cover.data && pictures[1].data == field_only.data);
    CHECK(parsed->tags[0].items.size() == 1);  // the title: no field is left as an item

    MemorySource target(input);
    CHECK(bool(write_flac_tag(target, ContainerType::Flac, parsed->tags[0])));
    const ByteVec result = target.take();
    // Writing turns the field picture into a block of its own, so the file ends with two type 6
    // blocks.
    CHECK((types_of(blocks_of(result)) == std::vector<uint8_t>{0, 4, 6, 6, 1}));
}

TEST_CASE("flac block chains that do not fit the file are rejected") {
    const ByteVec good = flac_file({{0, streaminfo()}, {4, comment("x")}});
    auto with = [&](size_t offset, uint8_t value) {
        ByteVec bad = good;
        bad[offset] = value;
        return bad;
    };
    // Marker, STREAMINFO header and STREAMINFO body: the second block's header starts at offset 42
    // and its body at 46.
    const size_t second = 4 + 4 + 34;
    const std::vector<ByteVec> broken_chains = {
        with(4, 0x84),                             // first block is not STREAMINFO
        with(7, 33),                               // STREAMINFO too short
        with(5, 0x7F),                             // STREAMINFO longer than the file
        with(second, 0x7F),                        // invalid block type
        with(second, 0x04),                        // no last flag: the chain runs into the audio
        with(second + 1, 0x10),                    // comment longer than the file
        ByteVec(good.begin(), good.begin() + 20),  // cut inside STREAMINFO
    };
    for (const ByteVec& bad : broken_chains) {
        MemorySource source(bad);
        CHECK(!parse_flac(source, ContainerType::Flac));
        MemorySource target(bad);
        // Writing must refuse the same chains, because without a sound chain the start of the
        // audio is unknown.
        CHECK(!write_flac_tag(target, ContainerType::Flac, titled("t")));
    }
    // The length is little-endian, so its low byte goes from 6 to 0xF0, or 240, more than the
    // block holds. The chain itself stays intact, so the error lies in the comment's content.
    const ByteVec bad_vendor = with(second + 4, 0xF0);  // vendor length past its block
    MemorySource source(bad_vendor);
    CHECK(!parse_flac(source, ContainerType::Flac));
}
