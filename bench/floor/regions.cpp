// Records the byte ranges the engine reads while it detects and parses each file named
// on standard input, merged where they touch, and writes them in the regions format.
// These ranges are what any reader of the same tags must at least read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/core/container.h"
#include "engine/core/stream.h"

using namespace melotag::engine;

namespace {

// Notes the offset and requested length of each read before passing it on, so a read that fails is
// recorded as well. Only a reference to the inner source is kept, so that source must outlive this
// one.
class RecordingSource final : public ByteSource {
public:
    explicit RecordingSource(ByteSource& inner) : inner_(inner) {}
    uint64_t size() const override { return inner_.size(); }
    Status read(uint64_t offset, std::span<uint8_t> out) override {
        if (!out.empty()) reads.push_back({offset, out.size()});
        return inner_.read(offset, out);
    }
    std::vector<std::pair<uint64_t, uint64_t>> reads;

private:
    ByteSource& inner_;
};

// Sorting by offset means each range need be compared only with the last one put out. Ranges that
// touch become one: {0,10}, {10,4} and {12,1} give {0,14}.
std::vector<std::pair<uint64_t, uint64_t>> merged(std::vector<std::pair<uint64_t, uint64_t>> reads) {
    std::sort(reads.begin(), reads.end());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto [offset, length] : reads) {
        if (!out.empty() && offset <= out.back().first + out.back().second) {
            // The larger end wins, so a range lying inside the previous one does not shorten it.
            const uint64_t end = std::max(out.back().first + out.back().second, offset + length);
            out.back().second = end - out.back().first;
        } else {
            out.push_back({offset, length});
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: regions OUT < paths\n");
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (!out) return 1;
    std::string path;
    int failed = 0;
    while (std::getline(std::cin, path)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A path that cannot be opened gets no line and is not counted as failed.
        if (fd < 0) continue;
        auto file = FileSource::over(fd);
        if (file) {
            RecordingSource source(*file);
            auto type = detect_container(source);
            bool parsed = false;
            if (type && *type) parsed = static_cast<bool>(parse_container(source, **type));
            if (!parsed) ++failed;
            // A file that did not parse still gets its line, holding the ranges read up to the
            // point where detection or parsing gave up.
            std::fprintf(out, "%s\t", path.c_str());
            for (auto [offset, length] : merged(source.reads))
                std::fprintf(out, "%llu %llu ", static_cast<unsigned long long>(offset),
                             static_cast<unsigned long long>(length));
            std::fprintf(out, "\n");
        }
        ::close(fd);
    }
    std::fclose(out);
    std::fprintf(stderr, "regions: %d files did not parse\n", failed);
    return 0;
}
