#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "check.h"
#include "engine/stream.h"

using namespace melotag::engine;

TEST_CASE("memory replace grows, shrinks and keeps the input view") {
    const ByteVec input = {1, 2, 3, 4, 5};
    MemorySource m(input);
    const uint8_t three[] = {9, 9, 9};
    CHECK(bool(m.replace(1, 1, three)));
    CHECK((m.take() == ByteVec{1, 9, 9, 9, 3, 4, 5}));
    CHECK((input == ByteVec{1, 2, 3, 4, 5}));
    MemorySource s(input);
    CHECK(bool(s.replace(0, 4, ByteView())));
    CHECK((s.take() == ByteVec{5}));
    CHECK(!s.replace(0, 9, ByteView()));
}

TEST_CASE("file replace moves the tail in both directions") {
    char path[] = "/tmp/melotag-stream-XXXXXX";
    int fd = mkstemp(path);
    CHECK(fd >= 0);
    ByteVec content(3'000'000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    CHECK(write(fd, content.data(), content.size()) == ssize_t(content.size()));
    auto file = FileSource::over(fd);
    CHECK(bool(file));
    ByteVec expected = content;
    ByteVec grown(5000, 0xAB);
    CHECK(bool(file->replace(10, 100, grown)));
    expected.erase(expected.begin() + 10, expected.begin() + 110);
    expected.insert(expected.begin() + 10, grown.begin(), grown.end());
    CHECK(file->size() == expected.size());
    auto back = file->read_vec(0, file->size());
    CHECK(bool(back) && *back == expected);
    CHECK(bool(file->replace(5, 6000, ByteView())));
    expected.erase(expected.begin() + 5, expected.begin() + 6005);
    back = file->read_vec(0, file->size());
    CHECK(bool(back) && *back == expected);
    close(fd);
    unlink(path);
}
