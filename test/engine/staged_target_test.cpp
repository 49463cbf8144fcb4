/*
 * Checks that edits staged over an untouched base give the same content as edits made directly.
 * Random rounds apply the same patches and replacements to a StagedTarget and to a plain
 * MemorySource, then compare the staged result by three routes: reading it, assembling its pieces
 * and patches, and replaying it onto a copy of the original. A table of small cases then pins down
 * when the edits fit in place, and the last checks cover ranges past the end.
 */
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <random>

#include "check.h"
#include "engine/core/stream.h"
#include "util/staged_target.h"

using namespace melotag::engine;
using melotag::StagedTarget;

namespace {

// The new content as put in place from the pieces, the way a save writes its new file.
ByteVec from_pieces(const StagedTarget& staged, const ByteVec& original) {
    ByteVec out;
    for (const auto& piece : staged.pieces()) {
        // Pieces must come in order and without gaps or overlaps, so each one starts exactly where
        // the output so far ends.
        CHECK(piece.start == out.size());
        // A piece with bytes set takes a slice of new content from bytes_at; one without it copies
        // from the original at its old offset.
        if (piece.bytes) {
            out.insert(out.end(), piece.bytes->begin() + static_cast<std::ptrdiff_t>(piece.bytes_at),
                       piece.bytes->begin() + static_cast<std::ptrdiff_t>(piece.bytes_at + piece.length));
        } else {
            out.insert(out.end(), original.begin() + static_cast<std::ptrdiff_t>(piece.original),
                       original.begin() + static_cast<std::ptrdiff_t>(piece.original + piece.length));
        }
    }
    // Patch positions count in the finished content, so the patches can go in only after the
    // pieces are laid out.
    for (const auto& patch : staged.placed_patches()) {
        CHECK(patch.at + patch.length <= out.size());
        std::copy(patch.view().begin(), patch.view().end(), out.begin() + static_cast<std::ptrdiff_t>(patch.at));
    }
    return out;
}

}  // namespace

TEST_CASE("staged edits and patches read back, lay out and replay as the same edits made directly") {
    std::mt19937 random(12345);
    ByteVec original(20'000);
    // i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ, so
    // content misplaced by 256 bytes is noticed.
    for (size_t i = 0; i < original.size(); ++i) original[i] = uint8_t(i * 7 + i / 256);
    for (int round = 0; round < 200; ++round) {
        MemorySource base{ByteView(original)};
        StagedTarget staged(base);
        ByteVec direct = original;
        MemorySource expected(direct);
        const int edits = 1 + int(random() % 12);
        for (int e = 0; e < edits; ++e) {
            const uint64_t size = staged.size();
            // Patches of a few bytes, over the original's bytes or over new ones, some
            // of them over earlier patches and cut by later edits.
            if (size > 8 && random() % 2 == 0) {
                const uint64_t offset = random() % (size - 8);
                // Steps of 9 with 8 bytes of room keep the patches of one run apart and inside the
                // content, as long as max_patch is at most 8. The random bound is drawn again on
                // each pass.
                for (uint64_t k = 0; k < 1 + random() % 30 && offset + k * 9 + 8 <= size; ++k) {
                    ByteVec bytes(1 + random() % ByteTarget::max_patch, uint8_t(random()));
                    CHECK(bool(staged.patch(offset + k * 9, bytes)));
                    CHECK(bool(expected.patch(offset + k * 9, bytes)));
                }
                continue;
            }
            // The offset may equal the size, which makes the edit an append.
            const uint64_t offset = random() % (size + 1);
            // The first modulo keeps the range inside the content: with size 100 and offset 90 it
            // gives 0 to 10. The + 1 avoids a modulo by zero at the very end.
            const uint64_t old_length = random() % (size - offset + 1) % 3000;
            // About one edit in four keeps the old length, so plain overwrites are mixed with
            // edits that move the tail.
            ByteVec bytes(random() % 4 == 0 ? old_length : random() % 3000, uint8_t(random()));
            CHECK(bool(staged.replace(offset, old_length, bytes)));
            CHECK(bool(expected.replace(offset, old_length, bytes)));
        }
        CHECK(staged.size() == expected.size());
        ByteVec read_back(staged.size());
        CHECK(bool(staged.read(0, read_back)));
        CHECK(std::equal(read_back.begin(), read_back.end(), expected.bytes().begin(), expected.bytes().end()));
        CHECK(from_pieces(staged, original) == read_back);
        // A read that starts inside a piece and spans several.
        if (staged.size() > 10) {
            ByteVec middle(staged.size() - 10);
            CHECK(bool(staged.read(5, middle)));
            CHECK(std::equal(middle.begin(), middle.end(), read_back.begin() + 5));
        }
        ByteVec replayed_bytes = original;
        MemorySource replayed(replayed_bytes);
        CHECK(bool(staged.replay(replayed)));
        CHECK(replayed.take() == read_back);
        // The original is never written.
        CHECK(base.bytes().size() == original.size());
    }
}

TEST_CASE("staged edits fit in place only when every original byte keeps its offset") {
    const ByteVec original(1000, 0x33);
    const ByteVec ten(10, 0x44), twenty(20, 0x55);
    struct Case {
        const char* name;
        std::vector<std::tuple<uint64_t, uint64_t, ByteVec>> edits;
        bool fits;
    };
    // An equal total size is not enough. In the growth taken back later, the size is 1000 again,
    // but original bytes 110 to 489 now sit ten places further on. Shrinking at the end or
    // appending moves no kept byte, yet changes the size and so does not fit either.
    const Case cases[] = {
        {"nothing changed", {}, true},
        {"same size overwrite", {{100, 10, ten}}, true},
        {"two overwrites", {{0, 10, ten}, {990, 10, ten}}, true},
        {"growth", {{100, 10, twenty}}, false},
        {"growth taken back later", {{100, 10, twenty}, {500, 20, ten}}, false},
        {"shrunk and grown back at the same place", {{100, 20, ten}, {100, 10, twenty}}, true},
        {"shrink at the end", {{990, 10, ByteVec()}}, false},
        {"append", {{1000, 0, ten}}, false},
    };
    for (const Case& c : cases) {
        std::printf("  case: %s\n", c.name);
        MemorySource base{ByteView(original)};
        StagedTarget staged(base);
        // Later offsets count in the content as the earlier edits left it.
        for (const auto& [offset, length, bytes] : c.edits) CHECK(bool(staged.replace(offset, length, bytes)));
        CHECK(staged.fits_in_place() == c.fits);
        // An overwrite that fits in place still counts as a change.
        CHECK(staged.changed() == !c.edits.empty());
    }
    MemorySource base{ByteView(original)};
    StagedTarget staged(base);
    // 990 + 11 is one byte past the end of 1000; the overwrite and the read below run past it in
    // the same way.
    CHECK(!staged.replace(990, 11, ten));
    CHECK(!staged.overwrite(995, ten));
    ByteVec past(5);
    CHECK(!staged.read(998, past));
}
