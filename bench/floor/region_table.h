// The regions file written by `regions`: one line per file, its path, a tab, then
// offset and length pairs of the ranges its parse reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace floor_bench {

struct Range {
    uint64_t offset;
    uint64_t length;
};

struct FileRegions {
    std::string path;
    std::vector<Range> ranges;
    uint64_t largest = 0;
};

inline std::vector<FileRegions> load_regions(const std::string& file) {
    std::vector<FileRegions> all;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        FileRegions entry{line.substr(0, tab), {}, 0};
        std::istringstream pairs(line.substr(tab + 1));
        Range r{};
        while (pairs >> r.offset >> r.length) {
            entry.ranges.push_back(r);
            if (r.length > entry.largest) entry.largest = r.length;
        }
        all.push_back(std::move(entry));
    }
    return all;
}

// The least tag read: open, one positioned read per range, close. Returns bytes read,
// or -1 when the file could not be opened or read.
inline int64_t read_regions(const FileRegions& file, std::vector<uint8_t>& buffer) {
    if (buffer.size() < file.largest) buffer.resize(file.largest);
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int64_t total = 0;
    for (const Range& r : file.ranges) {
        const ssize_t got = ::pread(fd, buffer.data(), r.length, static_cast<off_t>(r.offset));
        if (got < 0) {
            total = -1;
            break;
        }
        total += got;
    }
    ::close(fd);
    return total;
}

}  // namespace floor_bench
