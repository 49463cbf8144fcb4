/*
 * Tests the byte sources in memory and on disk against a plain vector that gets the same edits.
 * TempFile supplies the descriptor that FileSource::over works on, and ZeroSource claims any size
 * without holding the bytes, for lengths no real buffer could have. The file tests must change
 * their expected vector along with each write, because later reads are compared with it.
 * Out-of-range edits and reads are expected to fail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "check.h"
#include "engine/core/stream.h"

using namespace melotag::engine;

namespace {

// A temporary file holding `content`, closed and removed when the test is done with it.
struct TempFile {
    // mkstemp replaces the X's in this array with the real name, and the destructor needs that
    // name for unlink, so it has to be a writable buffer.
    char path[32] = "/tmp/melotag-stream-XXXXXX";
    int fd = -1;

    explicit TempFile(const ByteVec& content) {
#ifdef __wasi__
        // WASI's C library has no mkstemp; its test runner gives each run a /tmp of its own.
        static int made = 0;
        // The counter gives each file of one run its own name; with O_EXCL, open fails if the name
        // already exists.
        std::snprintf(path, sizeof path, "/tmp/melotag-stream-%d", made++);
        fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
#else
        fd = mkstemp(path);
#endif
        CHECK(fd >= 0);
        CHECK(write(fd, content.data(), content.size()) == ssize_t(content.size()));
    }
    ~TempFile() {
        if (fd >= 0) close(fd);
        unlink(path);
    }
    // A copy would close the same descriptor and remove the same path a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// As large as it says, every byte zero: stands for a source larger than memory.
class ZeroSource final : public ByteSource {
public:
    explicit ZeroSource(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    Status read(uint64_t offset, std::span<uint8_t> out) override {
        if (!contains(offset, out.size())) return parse_error("past the end");
        std::fill(out.begin(), out.end(), uint8_t(0));
        return ok();
    }

private:
    uint64_t size_;
};

}  // namespace

TEST_CASE("a read longer than a vector can hold is refused, never cut short") {
    // With the largest possible size the range lies inside the source, so the refusal below must
    // come from the length alone.
    ZeroSource source(UINT64_MAX);
    CHECK(!source.read_vec(0, uint64_t(ByteVec().max_size()) + 1));
    // Only for a narrow size_t: elsewhere 4 GiB is a valid vector length and the read would really
    // be tried.
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
        // 4 GiB and 16 bytes, which a 32-bit size_t keeps as 16.
        CHECK(!source.read_vec(1000, (uint64_t(1) << 32) + 16));
    }
    // This range ends exactly at UINT64_MAX, the highest end that does not wrap, and must be
    // accepted.
    auto kept = source.read_vec(UINT64_MAX - 16, 16);
    CHECK(kept && kept->size() == 16);
}

TEST_CASE("memory replace grows, shrinks and keeps the input view") {
    const ByteVec input = {1, 2, 3, 4, 5};
    MemorySource m(input);
    const uint8_t three[] = {9, 9, 9};
    CHECK(bool(m.replace(1, 1, three)));
    CHECK((m.take() == ByteVec{1, 9, 9, 9, 3, 4, 5}));
    // The source only views the const input, so the edit has to go to storage of its own.
    CHECK((input == ByteVec{1, 2, 3, 4, 5}));
    MemorySource s(input);
    CHECK(bool(s.replace(0, 4, ByteView())));
    CHECK((s.take() == ByteVec{5}));
    CHECK(!s.replace(0, 9, ByteView()));
}

TEST_CASE("file replace moves the tail in both directions") {
    ByteVec content(3'000'000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    TempFile temp(content);
    // Declared after temp, so it is destroyed first, while the descriptor is still open.
    auto file = FileSource::over(temp.fd);
    CHECK(bool(file));
    ByteVec expected = content;
    ByteVec grown(5000, 0xAB);
    // Nearly the whole content lies behind the edit and moves 4,900 bytes towards the end; the
    // removal below pulls it back by 6,000. Overlapping moves need opposite copy orders in the two
    // directions, so one test alone would not do.
    CHECK(bool(file->replace(10, 100, grown)));
    expected.erase(expected.begin() + 10, expected.begin() + 110);
    expected.insert(expected.begin() + 10, grown.begin(), grown.end());
    CHECK(file->size() == expected.size());
    auto back = file->read_vec(0, file->size());
    CHECK(bool(back) && *back == expected);
    // Bytes 5 to 6004 include all 5,000 bytes inserted before, together with original bytes on
    // both sides.
    CHECK(bool(file->replace(5, 6000, ByteView())));
    expected.erase(expected.begin() + 5, expected.begin() + 6005);
    back = file->read_vec(0, file->size());
    CHECK(bool(back) && *back == expected);
}

TEST_CASE("a memory source over an editable vector edits it as a view-based one would") {
    struct Edit {
        const char* name;
        uint64_t offset, old_length;
        size_t new_length;
        size_t spare;  // capacity beyond the content
    };
    const Edit edits[] = {
        {"grow in the middle", 100, 10, 4000, 1 << 16},
        {"grow past the capacity", 100, 10, 4000, 0},
        {"shrink", 7, 900, 3, 0},
        {"same size", 50, 20, 20, 0},
        {"insert at the end", 1000, 0, 77, 100},
        {"remove everything", 0, 1000, 0, 0},
    };
    ByteVec content(1000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 13 + 1);
    for (const Edit& e : edits) {
        std::printf("  case: %s\n", e.name);
        ByteVec replacement(e.new_length, 0xC3);
        MemorySource viewed{ByteView(content)};
        CHECK(bool(viewed.replace(e.offset, e.old_length, replacement)));
        ByteVec editable;
        // Reserving before assign keeps the spare room. Growing to 4,990 bytes then fits in the
        // first case, while in the second a reserve of just 1,000 makes the vector reallocate.
        editable.reserve(content.size() + e.spare);
        editable.assign(content.begin(), content.end());
        MemorySource edited(editable);
        CHECK(bool(edited.replace(e.offset, e.old_length, replacement)));
        const ByteVec expected = viewed.take();
        // Read before take, which hands the content over.
        ByteVec reread(edited.size());
        CHECK(bool(edited.read(0, reread)) && reread == expected);
        CHECK(edited.take() == expected);
    }
    // New bytes taken from the vector itself, and a range past the end.
    ByteVec self(content);
    MemorySource m(self);
    // head points into the vector being edited, which grows to 1,290 bytes. Shifting or
    // reallocating it would change or free these bytes, so replace must cope with input that
    // overlaps its own storage. The expected result takes them from the separate copy in content.
    const ByteView head(self.data(), 300);
    CHECK(bool(m.replace(500, 10, head)));
    ByteVec expected(content);
    expected.erase(expected.begin() + 500, expected.begin() + 510);
    expected.insert(expected.begin() + 500, content.begin(), content.begin() + 300);
    CHECK(m.take() == expected);
    ByteVec short_bytes(10);
    MemorySource s(short_bytes);
    CHECK(!s.replace(5, 6, ByteView()));
}

TEST_CASE("file reads served from the read-ahead windows see every write") {
    ByteVec content(600'000);
    // The i / 251 term breaks the 256-byte period of i * 31, so a window read from the wrong block
    // does not match by chance.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31 + i / 251);
    TempFile temp(content);
    auto file = FileSource::over(temp.fd);
    CHECK(bool(file));
    // Compares with content as it is at the time of the call, so content must be updated after
    // each write to the file.
    auto same = [&](uint64_t offset, size_t length) {
        auto got = file->read_vec(offset, length);
        return got && std::equal(got->begin(), got->end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    // Small reads at the start, walking on across window ends, at the end, then large ones.
    const std::pair<uint64_t, size_t> reads[] = {
        {0, 10},      {10, 4000},   {16'000, 900}, {16'380, 10}, {40'000, 27}, {599'872, 128},
        {599'840, 32}, {591'000, 300}, {599'999, 1}, {0, 300'000}, {100, 200'000},
    };
    for (auto [offset, length] : reads) CHECK(same(offset, length));
    CHECK(!file->read_vec(599'990, 11));
    // A write through the same source is seen by the next reads, head and tail alike.
    const ByteVec marks(64, 0x5A);
    // The reads above have already gone over both places, so a window kept across the write would
    // show up as old bytes.
    CHECK(bool(file->overwrite(20, marks)));
    CHECK(bool(file->overwrite(599'900, marks)));
    std::copy(marks.begin(), marks.end(), content.begin() + 20);
    std::copy(marks.begin(), marks.end(), content.begin() + 599'900);
    for (auto [offset, length] : reads) CHECK(same(offset, length));
    const ByteVec grown(3000, 0x11);
    // This moves everything after the edit by 2,995 bytes, so bytes held from before would be
    // wrong in position as well as in value.
    CHECK(bool(file->replace(10, 5, grown)));
    content.erase(content.begin() + 10, content.begin() + 15);
    content.insert(content.begin() + 10, grown.begin(), grown.end());
    CHECK(file->size() == content.size());
    // The middle read crosses from the new bytes into the moved tail, which starts at 3,010; the
    // last one checks the new end of the file.
    CHECK(same(0, 64) && same(2990, 40) && same(content.size() - 128, 128));
}
