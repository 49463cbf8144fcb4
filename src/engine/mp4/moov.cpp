#include "moov.h"

namespace melotag::engine::mp4 {

namespace {

constexpr FourCC free_type = fourcc("free");

// The "meta" that holds the item list: one whose handler is "mdir" (QuickTime also has
// "mdta" metadata with keys, which is not ours), or one without a handler.
Result<bool> is_item_list_meta(ByteSource& space, const Atom& meta) {
    auto skip = meta_children_skip(space, meta);
    if (!skip) return skip.error();
    auto hdlr = find_child(space, meta, fourcc("hdlr"), *skip);
    if (!hdlr) return hdlr.error();
    if (!*hdlr) return true;
    // Version and flags, pre-defined, then the handler type.
    if ((*hdlr)->body_size() < 12) return false;
    uint8_t handler[4];
    if (auto status = space.read((*hdlr)->body() + 8, handler); !status) return status.error();
    return be32(handler) == fourcc("mdir");
}

template <class Matches>
Result<PathLevel> locate_level(ByteSource& space, const Atom& container, uint64_t skip, Matches&& matches) {
    PathLevel level;
    level.container = container;
    AtomWalker walker(space, container, skip);
    uint64_t atoms_end = container.body() + skip;
    uint64_t trailing_free = 0;  // start of the run of free atoms at the end, when in one
    bool in_trailing_free = false;
    bool after_next = false;
    std::optional<Atom> last;
    while (true) {
        auto child = walker.next();
        if (!child) return child.error();
        if (!*child) break;
        const Atom& atom = **child;
        last = atom;
        atoms_end = atom.end();
        if (after_next && atom.type == free_type) {
            level.cut_end = atom.end();
            continue;
        }
        after_next = false;
        if (!level.next) {
            auto found = matches(atom);
            if (!found) return found.error();
            if (*found) {
                level.next = atom;
                level.cut_begin = atom.offset;
                level.cut_end = atom.end();
                after_next = true;
                continue;
            }
        }
        if (atom.type == free_type && !in_trailing_free) trailing_free = atom.offset;
        in_trailing_free = atom.type == free_type;
    }
    if (!level.next) {
        level.cut_begin = in_trailing_free ? trailing_free : atoms_end;
        level.cut_end = atoms_end;
        // An atom that runs to the end would swallow what is appended after it: the new
        // atoms go before it, except before a meta's handler, which must stay first; that
        // one is given its size instead.
        if (!in_trailing_free && last && last->open_ended) {
            if (last->type == fourcc("hdlr")) level.open_ended = last;
            else level.cut_begin = level.cut_end = last->offset;
        }
    }
    return level;
}

auto of_type(FourCC type) {
    return [type](const Atom& atom) -> Result<bool> { return atom.type == type; };
}

// The handler: version and flags, pre-defined, "mdir", reserved ("appl" as usual), empty name.
void put_item_list_handler(ByteVec& out) {
    ByteVec hdlr(4 + 4, 0);
    put_be32(hdlr, fourcc("mdir"));
    put_be32(hdlr, fourcc("appl"));
    hdlr.resize(hdlr.size() + 9, 0);
    put_atom(out, fourcc("hdlr"), hdlr);
}

ByteVec new_meta_body(ByteView inner) {
    ByteVec body;
    put_be32(body, 0);  // version and flags
    put_item_list_handler(body);
    append(body, inner);
    return body;
}

}  // namespace

Result<ItemListPath> locate_item_list(ByteSource& space, const Atom& moov) {
    ItemListPath path;
    auto moov_level = locate_level(space, moov, 0, of_type(fourcc("udta")));
    if (!moov_level) return moov_level.error();
    path.levels.push_back(*moov_level);
    if (!moov_level->next) return path;

    const Atom udta = *moov_level->next;
    auto udta_level = locate_level(space, udta, 0, [&](const Atom& atom) -> Result<bool> {
        if (atom.type != fourcc("meta")) return false;
        return is_item_list_meta(space, atom);
    });
    if (!udta_level) return udta_level.error();
    path.levels.push_back(*udta_level);
    if (!udta_level->next) return path;

    const Atom meta = *udta_level->next;
    auto skip = meta_children_skip(space, meta);
    if (!skip) return skip.error();
    auto meta_level = locate_level(space, meta, *skip, of_type(fourcc("ilst")));
    if (!meta_level) return meta_level.error();
    meta_level->without_full_box_header = *skip == 0;
    meta_level->children_skip = *skip;
    auto hdlr = find_child(space, meta, fourcc("hdlr"), *skip);
    if (!hdlr) return hdlr.error();
    meta_level->without_handler = !*hdlr;
    path.levels.push_back(*meta_level);
    path.ilst = meta_level->next;
    return path;
}

ByteVec rebuild_moov(ByteView moov_bytes, const ItemListPath& path, ByteView ilst, uint64_t padding) {
    ByteVec inner(ilst.begin(), ilst.end());
    if (padding > 0) put_free_atom(inner, padding);
    // Levels the file lacks, innermost first: meta (with its handler), then udta.
    const size_t present = path.levels.size();
    if (present < 3) {
        ByteVec meta;
        put_atom(meta, fourcc("meta"), new_meta_body(inner));
        inner = std::move(meta);
    }
    if (present < 2) {
        ByteVec udta;
        put_atom(udta, fourcc("udta"), inner);
        inner = std::move(udta);
    }
    for (size_t i = present; i-- > 0;) {
        const PathLevel& level = path.levels[i];
        const Atom& c = level.container;
        ByteVec body;
        body.reserve(c.body_size() - (level.cut_end - level.cut_begin) + inner.size() + 64);
        const uint64_t children = c.body() + level.children_skip;
        body.insert(body.end(), moov_bytes.begin() + c.body(), moov_bytes.begin() + children);
        if (level.without_full_box_header) put_be32(body, 0);
        if (level.without_handler) put_item_list_handler(body);
        // How far the kept children moved within the body.
        const size_t shift = body.size() - level.children_skip;
        body.insert(body.end(), moov_bytes.begin() + children, moov_bytes.begin() + level.cut_begin);
        if (level.open_ended && level.open_ended->size <= 0xFFFFFFFFull)
            store_be32(body.data() + shift + (level.open_ended->offset - c.body()), uint32_t(level.open_ended->size));
        append(body, inner);
        body.insert(body.end(), moov_bytes.begin() + level.cut_end, moov_bytes.begin() + c.end());
        inner.clear();
        put_atom(inner, c.type, body);
    }
    return inner;
}

}  // namespace melotag::engine::mp4
