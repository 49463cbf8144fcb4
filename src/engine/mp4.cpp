// MP4 files: the item list in moov/udta/meta/ilst is the only tag. Reading loads the
// moov atom alone; writing replaces the moov region once and moves the chunk offsets
// that point past it when its size changes.
#include "container.h"
#include "mp4_atoms.h"
#include "mp4_items.h"
#include "mp4_moov.h"
#include "mp4_offsets.h"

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

// The first sound track's sample entry gives channels and rate; mvhd the duration.
Status read_properties(ByteSource& space, const Atom& moov, AudioProperties& properties) {
    auto mvhd = find_child(space, moov, fourcc("mvhd"));
    if (!mvhd) return mvhd.error();
    if (*mvhd && (*mvhd)->body_size() >= 32) {
        uint8_t h[32];
        if (auto status = space.read((*mvhd)->body(), h); !status) return status;
        const bool wide = h[0] == 1;
        const uint64_t scale = be32(h + (wide ? 20 : 12));
        const uint64_t duration = wide ? be64(h + 24) : be32(h + 16);
        if (scale) properties.duration_ms = duration / scale * 1000 + duration % scale * 1000 / scale;
    }
    AtomWalker traks(space, moov);
    while (true) {
        auto trak = traks.next();
        if (!trak) return trak.error();
        if (!*trak) return ok();
        if ((*trak)->type != fourcc("trak")) continue;
        auto mdia = find_child(space, **trak, fourcc("mdia"));
        if (!mdia) return mdia.error();
        if (!*mdia) continue;
        auto hdlr = find_child(space, **mdia, fourcc("hdlr"));
        if (!hdlr) return hdlr.error();
        uint8_t handler[4] = {0};
        if (*hdlr && (*hdlr)->body_size() >= 12)
            if (auto status = space.read((*hdlr)->body() + 8, handler); !status) return status;
        if (be32(handler) != fourcc("soun")) continue;
        std::optional<Atom> at = *mdia;
        for (FourCC step : {fourcc("minf"), fourcc("stbl"), fourcc("stsd")}) {
            auto child = find_child(space, *at, step);
            if (!child) return child.error();
            if (!*child) return ok();
            at = *child;
        }
        // stsd: version and flags, entry count, then the first sample entry, whose
        // channel count and 16.16 rate stand 16 and 24 bytes into its body.
        if (at->body_size() < 8 + 8 + 28) return ok();
        uint8_t entry[8 + 28];
        if (auto status = space.read(at->body() + 8, entry); !status) return status;
        properties.channels = uint8_t(be16(entry + 8 + 16));
        properties.sample_rate = be32(entry + 8 + 24) >> 16;
        return ok();
    }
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
    if (auto status = read_properties(space, moov->local, parsed.properties); !status) return status.error();
    auto path = locate_item_list(space, moov->local);
    if (!path) return path.error();
    if (path->ilst) {
        auto tag = parse_item_list(space, *path->ilst);
        if (!tag) return tag.error();
        parsed.tags.push_back(std::move(*tag));
    }
    return parsed;
}

Status write_mp4_tag(ByteTarget& file, ContainerType, const Tag& tag) {
    auto ilst = render_item_list(tag);
    if (!ilst) return ilst.error();
    auto moov = load_moov(file);
    if (!moov) return moov.error();
    MemorySource space(moov->bytes);
    auto path = locate_item_list(space, moov->local);
    if (!path) return path.error();
    if (ilst->empty() && !path->ilst) return ok();  // nothing to take out

    const uint64_t end = region_end(file, moov->in_file);
    const uint64_t region_size = end - moov->in_file.offset;

    // Fill the region exactly when the new moov fits (a "free" atom takes up the rest),
    // else grow with room for later changes.
    const uint64_t bare_size = rebuild_moov(moov->bytes, *path, *ilst, 0).size();
    uint64_t padding = growth_padding;
    if (bare_size == region_size) padding = 0;
    else if (bare_size + 8 <= region_size) padding = region_size - bare_size;
    ByteVec rebuilt = rebuild_moov(moov->bytes, *path, *ilst, padding);

    const int64_t delta = int64_t(rebuilt.size()) - int64_t(region_size);
    std::vector<OffsetPatch> patches;
    if (delta != 0) {
        const OffsetShift shift{end, delta};
        if (auto status = shift_chunk_offsets(moov->bytes, shift); !status) return status;
        auto fragments = fragment_offset_patches(file, end, shift);
        if (!fragments) return fragments.error();
        patches = std::move(*fragments);
        rebuilt = rebuild_moov(moov->bytes, *path, *ilst, padding);
    } else if (region_size == moov->bytes.size() && rebuilt == moov->bytes) {
        return ok();
    }
    if (auto status = file.replace(moov->in_file.offset, region_size, rebuilt); !status) return status;
    return apply_offset_patches(file, patches);
}

}  // namespace melotag::engine
