// A save side that changes nothing while the engine writes: each edit is kept as a list of
// pieces over the file's own bytes, which reads return as the new content. At the end the
// new content is put in place in one go: over the old bytes where none of them moves, as
// one sequential copy into a new file otherwise.
#pragma once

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

    explicit StagedTarget(engine::ByteSource& original);
    uint64_t size() const override { return size_; }
    engine::Status read(uint64_t offset, std::span<uint8_t> out) override;
    engine::Status replace(uint64_t offset, uint64_t old_length, engine::ByteView bytes) override;
    engine::Status overwrite(uint64_t offset, engine::ByteView bytes) override;

    bool changed() const { return !edits_.empty(); }
    // Every original byte stays where it is and the size does not change: writing the new
    // pieces over the old bytes gives the new content, and no audio moves.
    bool fits_in_place() const;
    const std::vector<Piece>& pieces() const { return pieces_; }
    // Makes the same edits, in the same order, on `target` (the file itself, as it is).
    engine::Status replay(engine::ByteTarget& target) const;

private:
    struct Edit {
        uint64_t offset, old_length;
        std::shared_ptr<const engine::ByteVec> bytes;
    };
    size_t split_at(uint64_t offset);
    engine::ByteSource& original_;
    uint64_t original_size_;
    uint64_t size_;
    std::vector<Piece> pieces_;
    std::vector<Edit> edits_;
};

}  // namespace melotag
