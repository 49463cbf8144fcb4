// A source whose bytes come from a caller's reads (a remote object, a Blob, a stream): the
// engine reads it as any other ByteSource. Each read the engine needs is widened to at
// least `min_read` bytes and kept for the rest of the call, so a parse costs a few reads
// of the caller's source, and no byte is asked for twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/core/stream.h"

namespace melotag {

// Fetches bytes from wherever the caller keeps them; blocks until they arrive. Gives what
// the caller's read gave (possibly fewer bytes, or more), or the whole failure message.
class ByteFetcher {
public:
    virtual ~ByteFetcher() = default;
    virtual engine::Result<engine::ByteVec> fetch(uint64_t offset, uint64_t length) = 0;
};

struct FetchLimits {
    uint64_t min_read = 64 * 1024;
    std::optional<uint64_t> max_bytes;  // the most bytes fetched in all
};

class FetchedSource final : public engine::ByteSource {
public:
    FetchedSource(ByteFetcher& fetcher, uint64_t size, FetchLimits limits)
        : fetcher_(fetcher), size_(size), limits_(limits) {}
    uint64_t size() const override { return size_; }
    engine::Status read(uint64_t offset, std::span<uint8_t> out) override;

    // The first failure of the caller's source: once set, every read fails with it, and
    // the operation reports it in place of the parse failure it caused.
    const std::optional<std::string>& failure() const { return failure_; }
    uint64_t bytes_fetched() const { return bytes_fetched_; }
    uint64_t fetches() const { return fetches_; }

private:
    engine::Status fetch_gap(uint64_t offset, uint64_t needed_end);
    engine::Status fail(std::string message);

    ByteFetcher& fetcher_;
    uint64_t size_;
    FetchLimits limits_;
    std::map<uint64_t, engine::ByteVec> blocks_;  // by offset, never overlapping
    std::optional<std::string> failure_;
    uint64_t bytes_fetched_ = 0;
    uint64_t fetches_ = 0;
};

}  // namespace melotag
