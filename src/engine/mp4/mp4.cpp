// MP4 files: the item list in moov/udta/meta/ilst is the only tag. Reading loads the
// moov atom alone; writing replaces the moov region once and moves the chunk offsets
// that point past it when its size changes. Chapters are a text track (its samples in
// an "mdat" at the end) and a "chpl" atom, both in moov beside the item list.
// This folder, mp4/, holds MP4 atoms, items and properties; it uses core/ and id3/'s genre list.
#include "engine/core/container.h"
#include "atoms.h"
#include "chapters.h"
#include "items.h"
#include "moov.h"
#include "offsets.h"
#include "properties.h"

#include <tuple>
#include <utility>

namespace melotag::engine {

using namespace mp4;

namespace {

constexpr uint64_t growth_padding = 1024;

// The first top-level "moov"; the walk stops there, so "mdat" before it is only skipped.
Result<Atom> find_moov(ByteSource& file) {
    AtomWalker walker(file, 0, file.size());
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) return parse_error("Mp4: The file has no \"moov\" atom");
        if ((*next)->type == fourcc("moov")) return **next;
    }
}

struct LoadedMoov {
    Atom in_file;
    ByteVec bytes;  // the whole atom
    Atom local;     // the same atom, at offset 0 of `bytes`
};

Result<LoadedMoov> load_moov(ByteSource& file) {
    auto moov = find_moov(file);
    if (!moov) return moov.error();
    auto bytes = file.read_vec(moov->offset, moov->size);
    if (!bytes) return bytes.error();
    LoadedMoov loaded{*moov, std::move(*bytes), *moov};
    loaded.local.offset = 0;
    return loaded;
}

// The top-level "free" atoms right after moov belong to the region a save rewrites;
// whatever follows them is not looked into here.
uint64_t region_end(ByteSource& file, const Atom& moov) {
    AtomWalker walker(file, moov.end(), file.size());
    uint64_t end = moov.end();
    while (true) {
        auto next = walker.next();
        if (!next || !*next || (*next)->type != fourcc("free")) return end;
        end = (*next)->end();
    }
}

}  // namespace

Result<ParsedFile> parse_mp4(ByteSource& file, ContainerType type) {
    auto moov = load_moov(file);
    if (!moov) return moov.error();
    MemorySource space(moov->bytes);
    ParsedFile parsed;
    parsed.container = type;
    auto properties = read_mp4_properties(space, moov->local, file);
    if (!properties) return properties.error();
    parsed.properties = std::move(*properties);
    auto path = locate_item_list(space, moov->local);
    if (!path) return path.error();
    if (path->ilst) {
        auto tag = parse_item_list(space, *path->ilst);
        if (!tag) return tag.error();
        parsed.tags.push_back(std::move(*tag));
    }
    auto chapters = read_chapters(space, moov->local, file);
    if (!chapters) return chapters.error();
    parsed.chapters = std::move(*chapters);
    return parsed;
}

Status write_mp4_tag(ByteTarget& file, ContainerType, const Tag& tag) {
    auto ilst = render_item_list(tag);
    if (!ilst) return ilst.error();
    auto moov = load_moov(file);
    if (!moov) return moov.error();
    std::optional<ChapterRewrite> chapters;
    if (tag.chapters) {
        auto rewritten = rewrite_chapters(file, moov->bytes, *tag.chapters);
        if (!rewritten) return rewritten.error();
        chapters = std::move(*rewritten);
        moov->bytes = std::move(chapters->moov);
        MemorySource rebuilt(moov->bytes);
        auto local = AtomWalker(rebuilt, 0, moov->bytes.size()).next();
        if (!local) return local.error();
        moov->local = **local;
    }
    MemorySource space(moov->bytes);
    auto path = locate_item_list(space, moov->local);
    if (!path) return path.error();
    if (ilst->empty() && !path->ilst && !chapters) return ok();  // nothing to take out

    const uint64_t end = region_end(file, moov->in_file);
    const uint64_t region_size = end - moov->in_file.offset;

    // Fill the region exactly when the new moov fits (a "free" atom takes up the rest),
    // else grow with room for later changes.
    auto rebuild = [&]() {
        const uint64_t bare_size = rebuild_moov(moov->bytes, *path, *ilst, 0).size();
        uint64_t padding = growth_padding;
        if (bare_size == region_size) padding = 0;
        else if (bare_size + 8 <= region_size) padding = region_size - bare_size;
        return std::pair(rebuild_moov(moov->bytes, *path, *ilst, padding), padding);
    };
    auto [rebuilt, padding] = rebuild();

    int64_t delta = int64_t(rebuilt.size()) - int64_t(region_size);
    std::vector<OffsetPatch> patches;
    if (delta != 0) {
        // Chunk offsets that the growth carries past 32 bits: the tables become 64-bit
        // ones, and the moov that grows with them is rebuilt and measured again.
        auto overflows = chunk_offsets_overflow(moov->bytes, OffsetShift{end, delta});
        if (!overflows) return overflows.error();
        if (*overflows) {
            auto widened = widen_chunk_offsets(moov->bytes);
            if (!widened) return widened.error();
            moov->bytes = std::move(*widened);
            space = MemorySource(moov->bytes);
            auto local = AtomWalker(space, 0, moov->bytes.size()).next();
            if (!local) return local.error();
            if (!*local) return parse_error("Mp4: The file has no \"moov\" atom");
            moov->local = **local;
            path = locate_item_list(space, moov->local);
            if (!path) return path.error();
            std::tie(rebuilt, padding) = rebuild();
            delta = int64_t(rebuilt.size()) - int64_t(region_size);
        }
        const OffsetShift shift{end, delta};
        if (auto status = shift_chunk_offsets(moov->bytes, shift); !status) return status;
        auto fragments = fragment_offset_patches(file, end, shift);
        if (!fragments) return fragments.error();
        patches = std::move(*fragments);
        rebuilt = rebuild_moov(moov->bytes, *path, *ilst, padding);
    } else if (!chapters && region_size == moov->bytes.size() && rebuilt == moov->bytes) {
        return ok();
    }
    // The chapter samples go at the end of the file, or where the old ones were when
    // nothing else used their "mdat".
    ByteVec media;
    uint64_t media_at = file.size(), media_replaced = 0;
    if (chapters) {
        if (chapters->reclaimed) media_at = chapters->reclaimed->offset, media_replaced = chapters->reclaimed->size;
        media_at = uint64_t(int64_t(media_at) + delta);
        if (!chapters->samples.empty()) {
            media = chapter_media_atom(chapters->samples);
            const uint64_t header = media.size() - chapters->samples.size();
            if (auto status = set_chapter_chunk_offset(rebuilt, chapters->track_id, media_at + header); !status) return status;
        }
    }
    if (auto status = file.replace(moov->in_file.offset, region_size, rebuilt); !status) return status;
    if (auto status = apply_offset_patches(file, patches); !status) return status;
    if (media.empty() && media_replaced == 0) return ok();
    return file.replace(media_at, media_replaced, media);
}

}  // namespace melotag::engine
