/*
 * Checks that a file whose change was interrupted gets its old contents back from its journal, and
 * that a journal which cannot be relied on is dropped without touching the file. Each test builds
 * a file in its own temporary folder, journals some ranges and then overwrites them. Recovery then
 * runs on a fresh descriptor, and the tests compare the file's bytes and look whether the journal
 * is gone. The last test covers how long file names are shortened for hidden files beside the
 * original.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "check.h"
#include "util/journal.h"

using melotag::Journal;
using melotag::JournalRange;

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes can be read back at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string scratch_folder() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/melotag-journal-XXXXXX";
    CHECK(mkdtemp(name) != nullptr);
    return name;
}

// A file of `size` bytes, a journal of `ranges` of it, then a change that a kill left
// half made: the bytes of every range overwritten and the file grown.
struct Interrupted {
    std::string folder, path, journal;
    Bytes old_bytes;
    // The journal is written while the old bytes are still in the file. Only then are the ranges
    // overwritten and the file grown by 5000 bytes.
    Interrupted(size_t size, const std::vector<JournalRange>& ranges) : folder(scratch_folder()) {
        path = folder + "/song.flac";
        journal = folder + "/.song.flac.melotag-journal";
        // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte
        // 256 is 1. Bytes put back at a wrong offset would therefore show.
        for (size_t i = 0; i < size; ++i) old_bytes.push_back(uint8_t(i * 13 + i / 251));
        write_file(path, old_bytes);
        const int fd = open(path.c_str(), O_RDWR);
        struct stat info {};
        CHECK(fstat(fd, &info) == 0);
        auto written = Journal::write(path, fd, info, ranges);
        CHECK(bool(written));
        for (const JournalRange& range : ranges) {
            const Bytes junk(range.length, 0xEE);
            CHECK(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(range.offset)) == ssize_t(junk.size()));
        }
        const Bytes tail(5000, 0xDD);
        CHECK(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size)) == ssize_t(tail.size()));
        close(fd);
        // Not finished: the journal stays, as a kill leaves it.
    }
    // Takes the whole folder, since a test may leave the journal or another file in it.
    ~Interrupted() {
        std::string command = "rm -rf '" + folder + "'";
        CHECK(std::system(command.c_str()) == 0);
    }
    // True means that the old contents were put back, false that there was nothing to apply.
    // Neither is an error.
    melotag::engine::Result<bool> recover() const {
        const int fd = open(path.c_str(), O_RDWR);
        auto result = melotag::recover_journalled(path, fd);
        close(fd);
        return result;
    }
};

}  // namespace

TEST_CASE("a complete journal puts back the old bytes and size, once, and goes") {
    const std::vector<std::vector<JournalRange>> tables = {
        {{100, 20'000}},                      // a tail from the first change on
        {{0, 3000}, {9000, 5000}},            // the overwritten ranges of a write over padding
        {{30'000, 0}},                        // nothing overwritten: the size alone
    };
    for (const auto& ranges : tables) {
        Interrupted file(30'000, ranges);
        // Without this, a setup that changed nothing would let the test pass with no recovery at
        // all.
        CHECK(read_file(file.path) != file.old_bytes);
        auto first = file.recover();
        CHECK(first && first.value());
        CHECK(read_file(file.path) == file.old_bytes);
        CHECK(!exists(file.journal));
        // The journal is gone by now, so a second run finds nothing to do and must say so.
        auto again = file.recover();
        CHECK(again && !again.value());
    }
}

TEST_CASE("a torn, damaged or foreign journal is never applied, and goes") {
    struct Damage {
        const char* what;
        void (*apply)(const Interrupted&);
    };
    const Damage damages[] = {
        {"cut short", [](const Interrupted& f) { CHECK(truncate(f.journal.c_str(), off_t(read_file(f.journal).size() - 1)) == 0); }},
        {"cut in its header", [](const Interrupted& f) { CHECK(truncate(f.journal.c_str(), 20) == 0); }},
        {"a byte changed", [](const Interrupted& f) {
             Bytes bytes = read_file(f.journal);
             // One flipped bit leaves the length as it was, so only a check of the contents can
             // notice it.
             bytes[bytes.size() / 2] ^= 1;
             write_file(f.journal, bytes);
         }},
        {"another file's", [](const Interrupted& f) {
             // The journal of a file at another path, with another inode, put beside this one.
             const std::string other = f.folder + "/other.flac";
             // As long as the song was at first and journalled in full, so applying it would
             // replace all of the song's old contents with 0x11.
             write_file(other, Bytes(30'000, 0x11));
             const int fd = open(other.c_str(), O_RDWR);
             struct stat info {};
             CHECK(fstat(fd, &info) == 0);
             CHECK(bool(Journal::write(other, fd, info, {{0, 30'000}})));
             close(fd);
             // The rename replaces the song's own journal, so what recovery finds is intact but
             // describes another file.
             CHECK(rename((f.folder + "/.other.flac.melotag-journal").c_str(), f.journal.c_str()) == 0);
         }},
    };
    for (const Damage& damage : damages) {
        Interrupted file(30'000, {{100, 20'000}});
        damage.apply(file);
        // Taken after the damage. The file has to stay half changed as it is, since its old bytes
        // can no longer be had.
        const Bytes before = read_file(file.path);
        auto recovered = file.recover();
        CHECK(recovered && !recovered.value());
        if (read_file(file.path) != before) std::fprintf(stderr, "  applied a journal %s\n", damage.what);
        CHECK(read_file(file.path) == before);
        CHECK(!exists(file.journal));
    }
}

TEST_CASE("hidden names stay within the name limit and keep whole UTF-8 characters") {
    const std::string suffix = ".melotag-journal";
    CHECK(melotag::hidden_name("song.mp3", suffix) == ".song.mp3.melotag-journal");
    std::string long_name;
    // 79 characters of 3 bytes and ".mp3" make 241 bytes. With the leading dot and the 16-byte
    // suffix that would be 258, over the limit of 255.
    for (int i = 0; i < 79; ++i) long_name += "\xe6\xad\x8c";  // 3 bytes each
    long_name += ".mp3";
    const std::string hidden = melotag::hidden_name(long_name, suffix);
    CHECK(hidden.size() <= 255);
    CHECK(hidden.front() == '.' && hidden.ends_with(suffix));
    // What lies between the leading dot and the '~' is the part kept from the original name. A
    // length that is no multiple of 3 would mean a character was cut in two.
    const std::string kept = hidden.substr(1, hidden.find('~') - 1);
    CHECK(kept.size() % 3 == 0 && long_name.starts_with(kept));
    // Two long names that share their start get different names.
    std::string other = long_name;
    // Changes the last byte of the 79th character, just before ".mp3", so the two names agree in
    // their first 236 bytes.
    other[other.size() - 5] = 'x';
    CHECK(melotag::hidden_name(other, suffix) != hidden);
}
