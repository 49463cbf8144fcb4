// The floor of a tag read outside Node: the recorded ranges of every file read with
// open, pread and close, on T threads, for at least the given number of seconds.
// Prints one JSON line: files per second and bytes read per file. With --memcpy, the
// speed of copying bytes in memory instead.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "region_table.h"

// The raw speed of copying BYTES in memory: milliseconds per copy.
int memcpy_floor(size_t bytes, double seconds) {
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    uint64_t copies = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        std::memcpy(to.data(), from.data(), bytes);
        from[copies % bytes] = static_cast<uint8_t>(to[(copies * 7) % bytes] + 1);  // keeps the copy live
        ++copies;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("{\"bytes\":%zu,\"copies\":%llu,\"millis\":%.4f,\"gbPerSecond\":%.2f}\n", bytes,
                static_cast<unsigned long long>(copies), elapsed * 1e3 / copies, bytes * copies / elapsed / 1e9);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--memcpy") == 0)
        return memcpy_floor(static_cast<size_t>(std::atoll(argv[2])), std::atof(argv[3]));
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor REGIONS THREADS SECONDS\n");
        return 2;
    }
    const auto files = floor_bench::load_regions(argv[1]);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    const double seconds = std::atof(argv[3]);
    if (files.empty() || threads == 0) return 2;

    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bytes{0}, failures{0};
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<uint8_t> buffer;
            int64_t mine = 0, bad = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                const int64_t got = floor_bench::read_regions(files[i % files.size()], buffer);
                if (got < 0) ++bad;
                else mine += got;
            }
            bytes += mine;
            failures += bad;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t done = next.load();
    std::printf("{\"threads\":%u,\"files\":%llu,\"seconds\":%.4f,\"filesPerSecond\":%.1f,\"bytesPerFile\":%.1f,\"failures\":%lld}\n",
                threads, static_cast<unsigned long long>(done), elapsed, done / elapsed,
                done ? static_cast<double>(bytes.load()) / done : 0.0, static_cast<long long>(failures.load()));
    return 0;
}
