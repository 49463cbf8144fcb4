#include "fetched_source.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace melotag {

namespace {

const char prefix[] = "Failed to read source: ";

}  // namespace

engine::Status FetchedSource::fail(std::string message) {
    failure_ = prefix + std::move(message);
    return engine::Error{engine::ErrorKind::Io, *failure_};
}

engine::Status FetchedSource::read(uint64_t offset, std::span<uint8_t> out) {
    if (failure_) return engine::Error{engine::ErrorKind::Io, *failure_};
    if (!contains(offset, out.size())) return engine::parse_error("Reading: Expected a tag, found invalid data");
    uint64_t at = offset;
    const uint64_t end = offset + out.size();
    while (at < end) {
        auto next = blocks_.upper_bound(at);
        if (next != blocks_.begin()) {
            const auto& [start, bytes] = *std::prev(next);
            const uint64_t held_end = start + bytes.size();
            if (at < held_end) {
                const uint64_t n = std::min(end, held_end) - at;
                std::memcpy(out.data() + (at - offset), bytes.data() + (at - start), static_cast<size_t>(n));
                at += n;
                continue;
            }
        }
        if (auto fetched = fetch_gap(at, end); !fetched) return fetched;
    }
    return engine::ok();
}

// Fetches the bytes from `offset` on that no block holds yet, up to `needed_end` at least
// and widened to the smallest read, within the gap between the blocks around it.
engine::Status FetchedSource::fetch_gap(uint64_t offset, uint64_t needed_end) {
    auto next = blocks_.upper_bound(offset);
    const uint64_t gap_end = next == blocks_.end() ? size_ : next->first;
    const uint64_t needed = std::min(needed_end, gap_end) - offset;
    if (limits_.max_bytes && needed > *limits_.max_bytes - std::min(bytes_fetched_, *limits_.max_bytes))
        return fail("more than " + std::to_string(*limits_.max_bytes) + " bytes needed");
    const uint64_t spare = limits_.max_bytes ? *limits_.max_bytes - bytes_fetched_ - needed : UINT64_MAX;
    const uint64_t min_read = std::max<uint64_t>(limits_.min_read, 1);
    // Widened forward only: near the end the engine reads what it needs in one piece
    // (the trailing tags' footers, the last page, the last frame), and a block before it
    // would be read for nothing.
    const uint64_t start = offset;
    uint64_t stop = offset + needed;
    if (needed < min_read) stop += std::min({min_read - needed, gap_end - stop, spare});
    const uint64_t length = stop - start;
    // A read that reaches the end asks for one byte more: a source holding more than
    // its size gives it, and is refused.
    const bool probe = stop == size_;
    ++fetches_;
    auto got = fetcher_.fetch(start, length + (probe ? 1 : 0));
    if (!got) {
        failure_ = got.error().text;
        return got.error();
    }
    engine::ByteVec& bytes = got.value();
    bytes_fetched_ += bytes.size();
    if (bytes.size() < length) return fail("short read at " + std::to_string(start + bytes.size()));
    if (probe && bytes.size() > length) return fail("bytes go on past its size of " + std::to_string(size_));
    if (bytes.size() > length)
        return fail(std::to_string(bytes.size()) + " bytes at " + std::to_string(start) + ", more than the " +
                    std::to_string(length) + " asked");
    blocks_.emplace(start, std::move(bytes));
    return engine::ok();
}

}  // namespace melotag
