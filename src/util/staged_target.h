// A save side that changes nothing while the engine writes: each edit is kept as a list of
// pieces over the file's own bytes, which reads return as the new content. At the end the
// new content is put in place in one go: over the old bytes where none of them moves, as
// one sequential copy into a new file otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/stream.h"

namespace melotag {

class StagedTarget final : public engine::ByteTarget {
public:
    // A run of the new content: bytes of the original at `original` (when `bytes` is null)
    // or new bytes from `bytes`, starting at `bytes_at`.
    struct Piece {
        uint64_t start = 0;  // where it sits in the new content
        uint64_t length = 0;
        uint64_t original = 0;
        std::shared_ptr<const engine::ByteVec> bytes;
        size_t bytes_at = 0;
    };

    // A few bytes to put over the new content at `at`, after its pieces.
    struct PlacedPatch {
        uint64_t at = 0;
        uint8_t length = 0;
        std::array<uint8_t, max_patch> bytes{};
        engine::ByteView view() const { return {bytes.data(), length}; }
    };

    explicit StagedTarget(engine::ByteSource& original);
    uint64_t size() const override { return size_; }
    engine::Status read(uint64_t offset, std::span<uint8_t> out) override;
    engine::Status replace(uint64_t offset, uint64_t old_length, engine::ByteView bytes) override;
    engine::Status overwrite(uint64_t offset, engine::ByteView bytes) override;
    // Over bytes of the original, kept as a patch of the original itself; elsewhere an overwrite.
    engine::Status patch(uint64_t offset, engine::ByteView bytes) override;

    bool changed() const { return !edits_.empty() || !patches_.empty(); }
    // Every original byte stays where it is and the size does not change: writing the new
    // pieces over the old bytes gives the new content, and no audio moves.
    bool fits_in_place() const;
    // The new content is the pieces with these put over them.
    const std::vector<Piece>& pieces() const { return pieces_; }
    std::vector<PlacedPatch> placed_patches() const;
    // The offset of the first byte of the original that any edit or patch changes or moves.
    uint64_t first_change() const;
    // Makes the same edits, in the same order, on `target` (the file itself, as it is), then
    // puts the patches over them.
    engine::Status replay(engine::ByteTarget& target) const;

private:
    struct Edit {
        uint64_t offset, old_length;
        std::shared_ptr<const engine::ByteVec> bytes;
    };
    // A change to the original's own bytes, which reads of them show: the pieces that
    // hold those bytes after later edits carry it to wherever they stand.
    struct Patch {
        uint64_t original = 0;
        uint8_t length = 0;
        std::array<uint8_t, max_patch> bytes{};
    };
    size_t split_at(uint64_t offset);
    void apply_patches(uint64_t original, std::span<uint8_t> out) const;
    engine::ByteSource& original_;
    uint64_t original_size_;
    uint64_t size_;
    std::vector<Piece> pieces_;
    std::vector<Edit> edits_;
    std::vector<Patch> patches_;  // by offset in the original, none overlapping another
};

}  // namespace melotag
