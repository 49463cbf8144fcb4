/*
 * Keeps absolute file offsets right when a save changes the size of the moov region. Chunk offsets
 * lie inside moov, so they are edited in the caller's memory copy; fragment offsets lie further on
 * in the file, so they are gathered as patches and written later. The caller first asks whether a
 * 32-bit table would overflow, widens the tables if so and measures moov again, and only then
 * shifts. Patches are collected while the file still has its old layout, but name positions in the
 * new one, so they are applied after moov is replaced.
 */
#include "offsets.h"

namespace melotag::engine::mp4 {

namespace {

Error bad_table() { return write_error("Mp4: Encountered a chunk offset table larger than its atom"); }

// Tested against the whole first word of the body: the version sits in the top byte, so it can't
// disturb this low flag bit.
constexpr uint32_t tfhd_base_data_offset_present = 0x000001;

// Calls `visit` for each child of `parent` with the type `type`.
template <class Visit>
Status for_each_child(ByteSource& space, const Atom& parent, FourCC type, Visit&& visit) {
    AtomWalker walker(space, parent);
    while (true) {
        auto next = walker.next();
        if (!next) return next.error();
        if (!*next) return ok();
        if ((*next)->type != type) continue;
        if (auto status = visit(**next); !status) return status;
    }
}

// Edits the entries in place. No atom changes size, so the positions the walk relies on stay valid
// while the tables are being rewritten.
Status shift_table(ByteVec& moov, const Atom& table, OffsetShift shift) {
    const size_t width = table.type == fourcc("co64") ? 8 : 4;
    if (table.body_size() < 8) return bad_table();
    uint8_t* body = moov.data() + table.body();
    const uint64_t count = be32(body + 4);
    // Dividing the room by the width keeps a huge count from reading past the atom: a "co64" body
    // of 24 bytes has room for (24 - 8) / 8 = 2 entries.
    if (count > (table.body_size() - 8) / width) return bad_table();
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* entry = body + 8 + i * width;
        const uint64_t offset = width == 8 ? be64(entry) : be32(entry);
        const uint64_t moved = shift.apply(offset);
        if (width == 8) {
            store_be64(entry, moved);
        } else {
            // Entries before this one are already shifted, so on failure the caller must drop the
            // buffer. write_mp4_tag widens overflowing tables before it gets here.
            if (moved > 0xFFFFFFFFull) return write_error("Mp4: Chunk offsets would no longer fit in 32 bits");
            store_be32(entry, uint32_t(moved));
        }
    }
    return ok();
}

Status tfhd_patch(ByteSource& file, const Atom& tfhd, OffsetShift shift, std::vector<OffsetPatch>& patches) {
    if (tfhd.body_size() < 8) return write_error("Mp4: Encountered an invalid track fragment header");
    uint8_t fields[16];
    // Only 8 bytes at first, because a header without the base offset may end there; the other 8
    // are read once the flag says they exist.
    if (auto status = file.read(tfhd.body(), std::span(fields, 8)); !status) return status;
    if (!(be32(fields) & tfhd_base_data_offset_present)) return ok();
    if (tfhd.body_size() < 16) return write_error("Mp4: Encountered an invalid track fragment header");
    if (auto status = file.read(tfhd.body() + 8, std::span(fields + 8, 8)); !status) return status;
    const uint64_t base = be64(fields + 8);
    // The header itself lies past moov and moves too, hence delta in the position. A negative
    // delta wraps as unsigned and still sums correctly: body 5000 and delta -100 give 4908.
    if (shift.moves(base)) patches.push_back({tfhd.body() + 8 + uint64_t(shift.delta), shift.apply(base), 8});
    return ok();
}

Status tfra_patches(ByteSource& file, const Atom& tfra, OffsetShift shift, std::vector<OffsetPatch>& patches) {
    // Version and flags, track, field lengths, entry count; then per entry the time and
    // the fragment offset (32 or 64 bits by version) and three numbers of 1 to 4 bytes.
    if (tfra.body_size() < 16) return write_error("Mp4: Encountered an invalid fragment index");
    auto body = file.read_vec(tfra.body(), tfra.body_size());
    if (!body) return body.error();
    const bool wide = (*body)[0] == 1;
    const uint32_t lengths = be32(body->data() + 8);
    const uint64_t count = be32(body->data() + 12);
    const uint64_t field = wide ? 8 : 4;
    // Each 2-bit length is stored minus one. With 32-bit fields and lengths of 0 an entry takes 2
    // * 4 + 1 + 1 + 1 = 11 bytes; with 64-bit fields and all six bits set, 16 + 4 + 4 + 4 = 28.
    const uint64_t entry_size = 2 * field + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
    if (count > (body->size() - 16) / entry_size) return write_error("Mp4: Encountered an invalid fragment index");
    for (uint64_t i = 0; i < count; ++i) {
        // Skips the 16 header bytes and the entry's time, which comes before its offset: entry 1
        // of the 11-byte kind has it at 16 + 11 + 4 = 31.
        const uint64_t at = 16 + i * entry_size + field;
        const uint64_t offset = wide ? be64(body->data() + at) : be32(body->data() + at);
        if (!shift.moves(offset)) continue;
        const uint64_t moved = shift.apply(offset);
        // The index is never widened, so this fails the save, at a point where write_mp4_tag has
        // not yet replaced moov.
        if (!wide && moved > 0xFFFFFFFFull) return write_error("Mp4: Fragment offsets would no longer fit in 32 bits");
        patches.push_back({tfra.body() + at + uint64_t(shift.delta), moved, uint8_t(field)});
    }
    return ok();
}

// Calls `visit` for each "stco" and "co64" of the tracks in `moov`:
// moov / trak / mdia / minf / stbl / stco or co64.
template <class Visit>
Status for_each_chunk_table(ByteSource& space, const Atom& moov, Visit&& visit) {
    return for_each_child(space, moov, fourcc("trak"), [&](const Atom& trak) {
        return for_each_child(space, trak, fourcc("mdia"), [&](const Atom& mdia) {
            return for_each_child(space, mdia, fourcc("minf"), [&](const Atom& minf) {
                return for_each_child(space, minf, fourcc("stbl"), [&](const Atom& stbl) {
                    // A walker of its own rather than for_each_child, so that one pass accepts
                    // both table types.
                    AtomWalker tables(space, stbl);
                    while (true) {
                        auto next = tables.next();
                        // Wrapped because the lambda's return type is deduced, which requires
                        // every return to have the same type.
                        if (!next) return Status(next.error());
                        if (!*next) return ok();
                        const FourCC type = (*next)->type;
                        if (type != fourcc("stco") && type != fourcc("co64")) continue;
                        if (auto status = visit(**next); !status) return status;
                    }
                });
            });
        });
    });
}

// Takes the first atom of the buffer without checking its type; an empty buffer gives none, which
// callers treat as nothing to do.
Result<std::optional<Atom>> moov_atom(ByteSource& space, uint64_t size) {
    AtomWalker top(space, 0, size);
    return top.next();
}

// The atoms on the way to the chunk tables, whose bodies are atoms only.
bool leads_to_tables(FourCC type) {
    return type == fourcc("moov") || type == fourcc("trak") || type == fourcc("mdia") || type == fourcc("minf") ||
           type == fourcc("stbl");
}

// `atom` of `space` rendered again into `out`, its "stco" tables as "co64".
Status widen_atom(ByteSource& space, const ByteVec& bytes, const Atom& atom, ByteVec& out) {
    auto copy_of = [&](uint64_t from, uint64_t to) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
    };
    if (atom.type == fourcc("stco")) {
        if (atom.body_size() < 8) return bad_table();
        const uint8_t* body = bytes.data() + atom.body();
        const uint64_t count = be32(body + 4);
        if (count > (atom.body_size() - 8) / 4) return bad_table();
        ByteVec wide(body, body + 8);  // version, flags and count
        // Values are only widened here, not shifted. Each entry adds 4 bytes: three entries turn a
        // body of 20 bytes into one of 32.
        for (uint64_t i = 0; i < count; ++i) put_be64(wide, be32(body + 8 + i * 4));
        put_atom(out, fourcc("co64"), wide);
        return ok();
    }
    if (!leads_to_tables(atom.type)) {
        copy_of(atom.offset, atom.end());
        return ok();
    }
    // Children are rendered into their own buffer first, because the parent's size is known only
    // once the tables inside it have grown.
    ByteVec body;
    AtomWalker children(space, atom);
    while (true) {
        auto next = children.next();
        if (!next) return next.error();
        if (!*next) break;
        if (auto status = widen_atom(space, bytes, **next, body); !status) return status;
    }
    // Bytes after the last child (a QuickTime terminator) stay as they were.
    body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(children.position()),
                bytes.begin() + static_cast<std::ptrdiff_t>(atom.end()));
    put_atom(out, atom.type, body);
    return ok();
}

}  // namespace

Status shift_chunk_offsets(ByteVec& moov_bytes, OffsetShift shift) {
    MemorySource space(moov_bytes);
    auto moov = moov_atom(space, moov_bytes.size());
    if (!moov) return moov.error();
    if (!*moov) return ok();
    return for_each_chunk_table(space, **moov, [&](const Atom& table) { return shift_table(moov_bytes, table, shift); });
}

// A dry run of the shift that changes nothing. "co64" tables are passed over, as their entries
// already have 64 bits.
Result<bool> chunk_offsets_overflow(const ByteVec& moov_bytes, OffsetShift shift) {
    MemorySource space(moov_bytes);
    auto moov = moov_atom(space, moov_bytes.size());
    if (!moov) return moov.error();
    if (!*moov) return false;
    bool overflows = false;
    auto status = for_each_chunk_table(space, **moov, [&](const Atom& table) -> Status {
        if (table.type != fourcc("stco")) return ok();
        if (table.body_size() < 8) return bad_table();
        const uint8_t* body = moov_bytes.data() + table.body();
        const uint64_t count = be32(body + 4);
        if (count > (table.body_size() - 8) / 4) return bad_table();
        // An offset of 0xFFFFFF00 moved by 0x200 becomes 0x100000100 and counts as overflow. One
        // hit settles the answer, but the sizes of later tables are still checked.
        for (uint64_t i = 0; i < count && !overflows; ++i) overflows = shift.apply(be32(body + 8 + i * 4)) > 0xFFFFFFFFull;
        return ok();
    });
    if (!status) return status.error();
    return overflows;
}

// Converts every "stco", not just the overflowing ones: the larger moov pushes offsets further,
// which could otherwise overflow a table that fitted before. Atom positions found earlier no
// longer hold for the result.
Result<ByteVec> widen_chunk_offsets(const ByteVec& moov_bytes) {
    MemorySource space(moov_bytes);
    auto moov = moov_atom(space, moov_bytes.size());
    if (!moov) return moov.error();
    if (!*moov) return moov_bytes;
    ByteVec out;
    out.reserve(moov_bytes.size() + 1024);
    if (auto status = widen_atom(space, moov_bytes, **moov, out); !status) return status.error();
    return out;
}

// Must run before moov is replaced, as it reads atoms at their old positions from `begin` on. A
// malformed atom on the way fails the whole call.
Result<std::vector<OffsetPatch>> fragment_offset_patches(ByteSource& file, uint64_t begin, OffsetShift shift) {
    std::vector<OffsetPatch> patches;
    AtomWalker top(file, begin, file.size());
    while (true) {
        auto next = top.next();
        if (!next) return next.error();
        if (!*next) return patches;
        const Atom& atom = **next;
        Status status = ok();
        if (atom.type == fourcc("moof")) {
            status = for_each_child(file, atom, fourcc("traf"), [&](const Atom& traf) {
                return for_each_child(file, traf, fourcc("tfhd"),
                                      [&](const Atom& tfhd) { return tfhd_patch(file, tfhd, shift, patches); });
            });
        } else if (atom.type == fourcc("mfra")) {
            status = for_each_child(file, atom, fourcc("tfra"),
                                    [&](const Atom& tfra) { return tfra_patches(file, tfra, shift, patches); });
        }
        if (!status) return status.error();
    }
}

// Positions allow for moov's change of size and no other, so this comes before any further edit
// that could move the atoms. Overwriting keeps lengths, so one patch doesn't displace the next.
Status apply_offset_patches(ByteTarget& file, const std::vector<OffsetPatch>& patches) {
    for (const auto& patch : patches) {
        ByteVec bytes;
        if (patch.width == 8) put_be64(bytes, patch.value);
        else put_be32(bytes, uint32_t(patch.value));
        if (auto status = file.overwrite(patch.position, bytes); !status) return status;
    }
    return ok();
}

}  // namespace melotag::engine::mp4
