#include <string>
#include <vector>

#include "check.h"
#include "util/fetched_source.h"

using namespace melotag;
using engine::ByteVec;

namespace {

// Serves `content` and records every fetch; `extra` more bytes than the content holds
// make a source larger than it says, `cut` fewer one that ends early.
struct RecordingFetcher : ByteFetcher {
    ByteVec content;
    size_t cut = 0;
    bool longer_than_asked = false;
    std::vector<std::pair<uint64_t, uint64_t>> fetches;
    engine::Result<ByteVec> fetch(uint64_t offset, uint64_t length) override {
        fetches.emplace_back(offset, length);
        const uint64_t available = content.size() - cut;
        const uint64_t end = std::min(available, offset + length + (longer_than_asked ? 5 : 0));
        if (offset >= end) return ByteVec();
        return ByteVec(content.begin() + offset, content.begin() + end);
    }
};

ByteVec counting(size_t n) {
    ByteVec v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7);
    return v;
}

std::string read_text(FetchedSource& source, uint64_t offset, size_t length, ByteVec* out = nullptr) {
    ByteVec bytes(length);
    auto status = source.read(offset, bytes);
    if (out) *out = bytes;
    return status ? "" : status.error().text;
}

}  // namespace

TEST_CASE("fetched source: reads widen to the smallest read, up to the end, and are kept") {
    RecordingFetcher fetcher;
    fetcher.content = counting(100000);
    FetchedSource source(fetcher, fetcher.content.size(), {4096, std::nullopt});
    ByteVec got;
    CHECK(read_text(source, 10, 20, &got).empty());
    CHECK((got == ByteVec(fetcher.content.begin() + 10, fetcher.content.begin() + 30)));
    CHECK(read_text(source, 10, 4096).empty());  // held: no second fetch
    CHECK(fetcher.fetches.size() == 1 && fetcher.fetches[0].first == 10 && fetcher.fetches[0].second == 4096);
    // Across the end of what is held: only the gap is fetched.
    CHECK(read_text(source, 4000, 200, &got).empty());
    CHECK((got == ByteVec(fetcher.content.begin() + 4000, fetcher.content.begin() + 4200)));
    CHECK(fetcher.fetches.size() == 2 && fetcher.fetches[1].first == 4106);
    // The last 128 bytes: the fetch reaches the end and asks one byte more, to learn
    // that the source ends where it says; nothing before them is fetched with them.
    CHECK(read_text(source, 100000 - 128, 128, &got).empty());
    CHECK((got == ByteVec(fetcher.content.end() - 128, fetcher.content.end())));
    CHECK(fetcher.fetches.size() == 3 && fetcher.fetches[2].first == 100000 - 128 && fetcher.fetches[2].second == 129);
    CHECK(source.fetches() == 3);
    // Past the end is the engine's own failure, and fetches nothing.
    CHECK(read_text(source, 99990, 11) == "Reading: Expected a tag, found invalid data");
    CHECK(fetcher.fetches.size() == 3);
}

TEST_CASE("fetched source: a source that lies about its size, or gives more than asked, is refused") {
    struct Case {
        size_t cut;
        bool longer;
        uint64_t declared;
        uint64_t offset;
        std::string failure;
    };
    const Case cases[] = {
        {0, false, 9000, 8990, "Failed to read source: bytes go on past its size of 9000"},  // holds 10000
        {2000, false, 10000, 7990, "Failed to read source: short read at 8000"},             // ends at 8000
        {0, true, 10000, 0, "Failed to read source: 1029 bytes at 0, more than the 1024 asked"},
    };
    for (const Case& c : cases) {
        RecordingFetcher fetcher;
        fetcher.content = counting(10000);
        fetcher.cut = c.cut;
        fetcher.longer_than_asked = c.longer;
        FetchedSource source(fetcher, c.declared, {1024, std::nullopt});
        const std::string failure = read_text(source, c.offset, 4);
        if (failure != c.failure) std::fprintf(stderr, "  got: %s\n", failure.c_str());
        CHECK(failure == c.failure);
        CHECK(source.failure() == c.failure);
        // The failure stays: no read is made after it.
        const size_t made = fetcher.fetches.size();
        CHECK(read_text(source, 0, 4) == c.failure);
        CHECK(fetcher.fetches.size() == made);
    }
}

TEST_CASE("fetched source: maxBytes bounds the widening first, then refuses what it cannot hold") {
    RecordingFetcher fetcher;
    fetcher.content = counting(50000);
    FetchedSource source(fetcher, fetcher.content.size(), {4096, uint64_t(5000)});
    CHECK(read_text(source, 0, 100).empty());
    CHECK(read_text(source, 20000, 100).empty());  // 4096 + 904 widened: exactly the limit
    CHECK(fetcher.fetches.back().second == 904);
    CHECK(source.bytes_fetched() == 5000);
    CHECK(read_text(source, 30000, 1) == "Failed to read source: more than 5000 bytes needed");
    CHECK(fetcher.fetches.size() == 2);
}
