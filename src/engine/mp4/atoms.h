// The atom (box) tree of MP4 files: walking the atoms of one enclosing space with every
// size checked against it, and rendering atom headers.
#pragma once

#include <initializer_list>
#include <optional>

#include "engine/core/stream.h"

namespace melotag::engine::mp4 {

using FourCC = uint32_t;

// The type code of a four-byte literal; "\xA9nam" spells the Latin-1 "(c)nam".
constexpr FourCC fourcc(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

struct Atom {
    FourCC type = 0;
    uint64_t offset = 0;  // of the header, in the space that was walked
    uint64_t size = 0;    // header included
    uint8_t header_size = 8;
    bool open_ended = false;  // size field 0: the atom runs to the end of its parent

    uint64_t body() const { return offset + header_size; }
    uint64_t body_size() const { return size - header_size; }
    uint64_t end() const { return offset + size; }
};

// The atoms that fill [begin, end) of a source, one header read at a time. A size that
// is too small or runs past the end is a parse failure; fewer than eight bytes left over
// are allowed only as zeros (the old QuickTime terminator).
class AtomWalker {
public:
    AtomWalker(ByteSource& source, uint64_t begin, uint64_t end) : source_(source), position_(begin), end_(end) {}
    AtomWalker(ByteSource& source, const Atom& parent, uint64_t skip = 0)
        : AtomWalker(source, parent.body() + skip, parent.end()) {}

    // The next atom, or nullopt when the space is used up.
    Result<std::optional<Atom>> next();
    // Where the last atom returned ends, or the start.
    uint64_t position() const { return position_; }

private:
    ByteSource& source_;
    uint64_t position_;
    uint64_t end_;
};

// The first atom of `type` among the children of `parent` (after `skip` body bytes).
Result<std::optional<Atom>> find_child(ByteSource& source, const Atom& parent, FourCC type, uint64_t skip = 0);

// The atom at the end of `path` (one type per level) below `from`, when there is one.
Result<std::optional<Atom>> find_path(ByteSource& source, const Atom& from, std::initializer_list<FourCC> path);

// The body of the atom at the end of `path`, or empty when there is none.
Result<ByteVec> body_at(ByteSource& source, const Atom& from, std::initializer_list<FourCC> path);

// The body offset of a "meta" atom's children: ISO files give it version and flags,
// older QuickTime files start with the children at once.
Result<uint64_t> meta_children_skip(ByteSource& source, const Atom& meta);

// Appends an atom header for a whole size of `size` (64-bit form only when needed).
void put_atom_header(ByteVec& out, FourCC type, uint64_t size);
// Appends a whole atom: header and `body`.
void put_atom(ByteVec& out, FourCC type, ByteView body);
// Appends a "free" atom of exactly `size` bytes (at least 8).
void put_free_atom(ByteVec& out, uint64_t size);

constexpr size_t header_size_for(uint64_t body_size) { return body_size > 0xFFFFFFFFull - 8 ? 16 : 8; }

}  // namespace melotag::engine::mp4
