#include "atoms.h"

namespace melotag::engine::mp4 {

namespace {

Error bad_atom() { return parse_error("Mp4: Encountered an atom that does not fit its parent"); }

}  // namespace

Result<std::optional<Atom>> AtomWalker::next() {
    if (position_ >= end_) return std::optional<Atom>();
    const uint64_t left = end_ - position_;
    if (left < 8) {
        uint8_t rest[8] = {0};
        if (auto status = source_.read(position_, std::span(rest, size_t(left))); !status) return status.error();
        for (uint64_t i = 0; i < left; ++i)
            if (rest[i] != 0) return bad_atom();
        position_ = end_;
        return std::optional<Atom>();
    }
    uint8_t header[16];
    if (auto status = source_.read(position_, std::span(header, 8)); !status) return status.error();
    Atom atom;
    atom.offset = position_;
    atom.type = be32(header + 4);
    const uint32_t size32 = be32(header);
    if (size32 == 1) {
        if (left < 16) return bad_atom();
        if (auto status = source_.read(position_ + 8, std::span(header + 8, 8)); !status) return status.error();
        atom.size = be64(header + 8);
        atom.header_size = 16;
    } else if (size32 == 0) {
        atom.size = left;
        atom.open_ended = true;
    } else {
        atom.size = size32;
    }
    if (atom.size < atom.header_size || atom.size > left) return bad_atom();
    position_ += atom.size;
    return std::optional<Atom>(atom);
}

Result<std::optional<Atom>> find_child(ByteSource& source, const Atom& parent, FourCC type, uint64_t skip) {
    if (skip > parent.body_size()) return bad_atom();
    AtomWalker walker(source, parent, skip);
    while (true) {
        auto child = walker.next();
        if (!child || !*child || (*child)->type == type) return child;
    }
}

Result<std::optional<Atom>> find_path(ByteSource& source, const Atom& from, std::initializer_list<FourCC> path) {
    std::optional<Atom> at = from;
    for (FourCC step : path) {
        auto child = find_child(source, *at, step);
        if (!child) return child.error();
        if (!*child) return std::optional<Atom>();
        at = *child;
    }
    return at;
}

Result<ByteVec> body_at(ByteSource& source, const Atom& from, std::initializer_list<FourCC> path) {
    auto atom = find_path(source, from, path);
    if (!atom) return atom.error();
    if (!*atom) return ByteVec();
    return source.read_vec((*atom)->body(), (*atom)->body_size());
}

Result<uint64_t> meta_children_skip(ByteSource& source, const Atom& meta) {
    if (meta.body_size() < 8) return uint64_t(meta.body_size() >= 4 ? 4 : 0);
    uint8_t start[8];
    if (auto status = source.read(meta.body(), start); !status) return status.error();
    // A child's type where ISO files have the first child's size.
    return uint64_t(has_at(start, 4, "hdlr") || has_at(start, 4, "ilst") ? 0 : 4);
}

void put_atom_header(ByteVec& out, FourCC type, uint64_t size) {
    if (size > 0xFFFFFFFFull) {
        put_be32(out, 1);
        put_be32(out, type);
        put_be64(out, size);
    } else {
        put_be32(out, uint32_t(size));
        put_be32(out, type);
    }
}

void put_atom(ByteVec& out, FourCC type, ByteView body) {
    put_atom_header(out, type, body.size() + header_size_for(body.size()));
    append(out, body);
}

void put_free_atom(ByteVec& out, uint64_t size) {
    put_atom_header(out, fourcc("free"), size);
    out.resize(out.size() + size_t(size - (size > 0xFFFFFFFFull ? 16 : 8)), 0);
}

}  // namespace melotag::engine::mp4
