// The tag read without Node: the operations' read_tags over every file named on
// standard input, on T threads, for at least the given number of seconds
// (0: one pass). Sets the
// engine's own cost beside the floor program's, and is what a profiler runs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/operations.h"
#include "napi/allocator_settings.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_reads THREADS SECONDS < paths\n");
        return 2;
    }
    melotag::napi::tune_allocator();  // as the add-on does
    std::vector<std::string> files;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) files.push_back(line);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[1]));
    const double seconds = std::atof(argv[2]);
    if (files.empty() || threads == 0) return 2;
    std::atomic<uint64_t> next{0}, failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (!melotag::read_tags(files[i % files.size()])) ++failures;
                if (seconds == 0 && i + 1 >= files.size()) stop = true;
            }
        });
    }
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
    }
    for (auto& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"threads\":%u,\"files\":%llu,\"filesPerSecond\":%.1f,\"failures\":%llu}\n", threads,
                static_cast<unsigned long long>(next.load()), next.load() / elapsed,
                static_cast<unsigned long long>(failures.load()));
    return 0;
}
