// Many threads parse and write different files at once, in memory and on disk, and
// must get what one thread alone gets. Built with MELOTAG_SANITIZE=thread, this is the
// proof that the engine and the operations share no mutable state.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "lib/operations.h"

using namespace melotag;
namespace fs = std::filesystem;

namespace {

fs::path fixtures_dir() {
    std::string dir = __FILE__;
    return dir.substr(0, dir.rfind('/')) + "/../fixtures";
}

std::vector<fs::path> fixture_files() {
    const fs::path dir = fixtures_dir();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() != ".sh") files.push_back(entry.path());
    return files;
}

ByteVec load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(in), {});
}

TagRecord record_for(size_t i) {
    TagRecord record;
    record.title = "title " + std::to_string(i);
    record.artists = std::vector<std::string>{"artist " + std::to_string(i)};
    record.track = ApiPosition{uint32_t(i % 20 + 1), 20};
    return record;
}

// What every operation gives for one input, as text that two runs can compare.
std::string outcome(const ByteVec& input, size_t i) {
    std::string out;
    auto note = [&](const auto& result) {
        out += result ? "ok " : "error " + result.error().text + " ";
        if constexpr (std::is_same_v<std::decay_t<decltype(result)>, Result<ByteVec>>)
            if (result) out += std::to_string(result->size()) + " ";
    };
    auto read = read_tags_from_bytes(input);
    note(read);
    if (read && read->title) out += *read->title + " ";
    note(write_tags_to_bytes(input, record_for(i)));
    note(clear_tags_to_bytes(input));
    note(write_cover_image_to_bytes(input, ByteVec{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0}));
    note(read_cover_image_from_bytes(input));
    return out;
}

}  // namespace

TEST_CASE("threads: parsing and writing different files at once gives what one thread gives") {
    const auto files = fixture_files();
    std::vector<ByteVec> inputs;
    for (const auto& file : files) inputs.push_back(load(file));
    std::vector<std::string> expected;
    std::vector<bool> writable;  // some fixtures are files a write must refuse
    for (size_t i = 0; i < inputs.size(); ++i) {
        expected.push_back(outcome(inputs[i], i));
        writable.push_back(bool(write_tags_to_bytes(inputs[i], record_for(i))));
    }

    const fs::path scratch = fs::temp_directory_path() / ("melotag-threads-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    fs::copy_file(fixtures_dir() / "mpeg" / "plain.mp3", scratch / "shared.mp3", fs::copy_options::overwrite_existing);
    constexpr size_t thread_count = 12, rounds = 3;
    std::atomic<int> mismatches{0}, file_failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            // Each thread's copies in a folder of its own: a save looks through the folder
            // of its file for what a killed save left, and one folder of every thread's
            // copies made that most of the run.
            const fs::path folder = scratch / std::to_string(t);
            fs::create_directories(folder);
            for (size_t round = 0; round < rounds; ++round) {
                for (size_t k = 0; k < inputs.size(); ++k) {
                    const size_t i = (k + t * 7) % inputs.size();  // each thread on a different file
                    if (outcome(inputs[i], i) != expected[i]) ++mismatches;
                    // The same through files: its own copy, plus one file all threads share.
                    const fs::path own = folder / files[i].filename();
                    fs::copy_file(files[i], own, fs::copy_options::overwrite_existing);
                    const bool checked = writable[i] && bool(read_tags(own.string()));
                    if (checked && !write_tags(own.string(), record_for(i))) ++file_failures;
                    if (checked && read_tags(own.string())->title != record_for(i).title) ++file_failures;
                    (void)clear_tags(own.string());
                    (void)write_tags((scratch / "shared.mp3").string(), record_for(t));
                    (void)read_cover_image_from_file(own.string());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    CHECK(mismatches == 0);
    CHECK(file_failures == 0);
    auto shared = read_tags((scratch / "shared.mp3").string());
    CHECK(bool(shared) && shared->title && shared->title->rfind("title ", 0) == 0);
    fs::remove_all(scratch);
}
