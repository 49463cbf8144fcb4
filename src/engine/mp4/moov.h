// Where the item list sits in "moov" (moov/udta/meta/ilst), and the moov atom rebuilt
// around a new item list with every other atom kept byte for byte.
#pragma once

#include <optional>
#include <vector>

#include "atoms.h"

namespace melotag::engine::mp4 {

// One container on the path and the bytes of its body that the rebuild replaces: the
// next atom of the path with the "free" atoms right after it, or, when the path goes
// no further, the trailing "free" atoms (an empty range at the end if there are none).
struct PathLevel {
    Atom container;
    std::optional<Atom> next;  // udta in moov, meta in udta, ilst in meta
    uint64_t cut_begin = 0, cut_end = 0;
    // A last child with size field 0 that the rebuild gives its size, so that what is
    // appended after it stays outside it.
    std::optional<Atom> open_ended;
    // A "meta" written QuickTime style, its children right at the start of its body: the
    // rebuild gives it the version and flags that most readers expect.
    bool without_full_box_header = false;
    // A "meta" with no handler: the rebuild puts the "mdir" one first, as readers need it.
    bool without_handler = false;
    // The body bytes before the children (a "meta"'s version and flags).
    uint64_t children_skip = 0;
};

// The levels that exist, outermost first: moov, then udta and meta where present.
struct ItemListPath {
    std::vector<PathLevel> levels;
    std::optional<Atom> ilst;
};

// Locates the path in `space`, which holds the atom `moov`.
Result<ItemListPath> locate_item_list(ByteSource& space, const Atom& moov);

// The whole new moov atom: `moov_bytes` (the old atom, from offset 0) with the item
// list replaced by `ilst` (empty: none) followed by `padding` bytes of "free" (0 or at
// least 8); udta, meta and its "mdir" handler are created where missing.
ByteVec rebuild_moov(ByteView moov_bytes, const ItemListPath& path, ByteView ilst, uint64_t padding);

}  // namespace melotag::engine::mp4
