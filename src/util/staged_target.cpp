#include "staged_target.h"

#include <algorithm>
#include <cstring>

namespace melotag {

using engine::ByteView;
using engine::Status;

namespace {

engine::Error past_end() { return engine::parse_error("Reading: Expected a tag, found invalid data"); }

}  // namespace

StagedTarget::StagedTarget(engine::ByteSource& original)
    : original_(original), original_size_(original.size()), size_(original.size()) {
    if (size_ > 0) pieces_.push_back(Piece{0, size_, 0, nullptr, 0});
}

// The index of the piece that starts at `offset`, splitting the one that holds it if
// needed; pieces_.size() at the end.
size_t StagedTarget::split_at(uint64_t offset) {
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](uint64_t at, const Piece& piece) { return at < piece.start; });
    if (after == pieces_.begin()) return 0;
    const size_t index = static_cast<size_t>(after - pieces_.begin()) - 1;
    Piece& holder = pieces_[index];
    if (holder.start == offset) return index;
    if (offset >= holder.start + holder.length) return index + 1;
    const uint64_t head = offset - holder.start;
    Piece tail = holder;
    tail.start = offset;
    tail.length = holder.length - head;
    tail.original += head;
    tail.bytes_at += static_cast<size_t>(head);
    holder.length = head;
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(index) + 1, tail);
    return index + 1;
}

Status StagedTarget::read(uint64_t offset, std::span<uint8_t> out) {
    if (!contains(offset, out.size())) return past_end();
    size_t done = 0;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](uint64_t at, const Piece& piece) { return at < piece.start; });
    if (it != pieces_.begin()) --it;
    for (; done < out.size(); ++it) {
        const uint64_t at = offset + done;
        const uint64_t into = at - it->start;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(it->length - into, out.size() - done));
        std::span<uint8_t> part = out.subspan(done, n);
        if (it->bytes) {
            std::memcpy(part.data(), it->bytes->data() + it->bytes_at + into, n);
        } else if (auto status = original_.read(it->original + into, part); !status) {
            return status;
        } else {
            apply_patches(it->original + into, part);
        }
        done += n;
    }
    return engine::ok();
}

Status StagedTarget::replace(uint64_t offset, uint64_t old_length, ByteView bytes) {
    if (!contains(offset, old_length)) return past_end();
    auto kept = std::make_shared<const engine::ByteVec>(bytes.begin(), bytes.end());
    edits_.push_back(Edit{offset, old_length, kept});
    const size_t first = split_at(offset);
    const size_t last = split_at(offset + old_length);
    auto at = pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(first),
                            pieces_.begin() + static_cast<std::ptrdiff_t>(last));
    if (!kept->empty()) at = std::next(pieces_.insert(at, Piece{offset, kept->size(), 0, kept, 0}));
    const int64_t shift = static_cast<int64_t>(kept->size()) - static_cast<int64_t>(old_length);
    if (shift != 0) {
        for (; at != pieces_.end(); ++at) at->start = static_cast<uint64_t>(static_cast<int64_t>(at->start) + shift);
    }
    size_ = static_cast<uint64_t>(static_cast<int64_t>(size_) + shift);
    return engine::ok();
}

Status StagedTarget::overwrite(uint64_t offset, ByteView bytes) {
    if (!contains(offset, bytes.size())) return past_end();
    return replace(offset, bytes.size(), bytes);
}

Status StagedTarget::patch(uint64_t offset, ByteView bytes) {
    if (bytes.empty() || bytes.size() > max_patch || !contains(offset, bytes.size())) return overwrite(offset, bytes);
    auto holder = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                   [](uint64_t at, const Piece& piece) { return at < piece.start; });
    if (holder == pieces_.begin()) return overwrite(offset, bytes);
    --holder;
    if (holder->bytes || offset + bytes.size() > holder->start + holder->length) return overwrite(offset, bytes);
    Patch patch;
    patch.original = holder->original + (offset - holder->start);
    patch.length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), patch.bytes.begin());
    auto at = std::lower_bound(patches_.begin(), patches_.end(), patch.original,
                               [](const Patch& p, uint64_t original) { return p.original < original; });
    // Over an earlier patch: the same range again, or an overwrite.
    if (at != patches_.end() && at->original == patch.original && at->length == patch.length) {
        *at = patch;
        return engine::ok();
    }
    const bool overlaps = (at != patches_.end() && at->original < patch.original + patch.length) ||
                          (at != patches_.begin() && std::prev(at)->original + std::prev(at)->length > patch.original);
    if (overlaps) return overwrite(offset, bytes);
    patches_.insert(at, patch);
    return engine::ok();
}

void StagedTarget::apply_patches(uint64_t original, std::span<uint8_t> out) const {
    auto it = std::partition_point(patches_.begin(), patches_.end(),
                                   [&](const Patch& p) { return p.original + p.length <= original; });
    for (; it != patches_.end() && it->original < original + out.size(); ++it) {
        const uint64_t from = std::max(original, it->original);
        const uint64_t to = std::min<uint64_t>(original + out.size(), it->original + it->length);
        std::memcpy(out.data() + (from - original), it->bytes.data() + (from - it->original), static_cast<size_t>(to - from));
    }
}

std::vector<StagedTarget::PlacedPatch> StagedTarget::placed_patches() const {
    std::vector<PlacedPatch> placed;
    if (patches_.empty()) return placed;
    for (const Piece& piece : pieces_) {
        if (piece.bytes) continue;
        auto it = std::partition_point(patches_.begin(), patches_.end(),
                                       [&](const Patch& p) { return p.original + p.length <= piece.original; });
        for (; it != patches_.end() && it->original < piece.original + piece.length; ++it) {
            // A piece may since have been cut inside a patch: each part goes with its piece.
            const uint64_t from = std::max(piece.original, it->original);
            const uint64_t to = std::min(piece.original + piece.length, it->original + it->length);
            PlacedPatch p;
            p.at = piece.start + (from - piece.original);
            p.length = static_cast<uint8_t>(to - from);
            std::copy_n(it->bytes.begin() + static_cast<std::ptrdiff_t>(from - it->original), p.length, p.bytes.begin());
            placed.push_back(p);
        }
    }
    return placed;
}

bool StagedTarget::fits_in_place() const {
    if (size_ != original_size_) return false;
    return std::all_of(pieces_.begin(), pieces_.end(),
                       [](const Piece& piece) { return piece.bytes || piece.original == piece.start; });
}

uint64_t StagedTarget::first_change() const {
    // An edit at an offset below every earlier one's changes the original there; one above
    // lies in what an earlier edit already changed.
    uint64_t first = original_size_;
    for (const Edit& edit : edits_) first = std::min(first, edit.offset);
    // A patch changes the original's own bytes where they were.
    for (const Patch& patch : patches_) first = std::min(first, patch.original);
    return first;
}

Status StagedTarget::replay(engine::ByteTarget& target) const {
    for (const Edit& edit : edits_) {
        if (auto status = target.replace(edit.offset, edit.old_length, *edit.bytes); !status) return status;
    }
    for (const PlacedPatch& p : placed_patches()) {
        if (auto status = target.overwrite(p.at, p.view()); !status) return status;
    }
    return engine::ok();
}

}  // namespace melotag
