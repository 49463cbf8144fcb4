#include "safe_save.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include "journal.h"
#include "posix_io.h"

namespace melotag {

using engine::ByteView;
using engine::Status;

namespace {

engine::Error failure_text(std::string text) { return {engine::ErrorKind::Parse, std::move(text)}; }
engine::Error io_error(int error) { return {engine::ErrorKind::Io, engine::os_error_text(error)}; }

bool path_names(const std::string& path, int fd) {
    struct stat named {}, opened {};
    return stat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

std::string canonical_of(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
}

// New files are ".NAME.melotag-" and six letters or digits: hidden, and with no audio
// file's extension, so that no scanner takes one for music.
constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t random_letters = 6;

// A name too long for that is shortened (its start and a digest of it).
std::string temporary_prefix(const std::string& name) {
    const std::string whole = hidden_name(name, ".melotag-" + std::string(random_letters, 'X'));
    return whole.substr(0, whole.size() - random_letters);
}

bool is_temporary_of(std::string_view entry, std::string_view prefix) {
    if (entry.size() != prefix.size() + random_letters || entry.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                       [](char c) { return letters.find(c) != std::string_view::npos; });
}

// What a change of this file that was killed before its rename left beside it. Only a
// change that holds the file's locks comes here, and none other is writing one then.
void remove_leftovers(const std::string& canonical) {
    const auto [directory, name] = split_path(canonical);
    DIR* listing = opendir(directory.c_str());
    if (!listing) return;
    const std::string prefix = temporary_prefix(name);
    while (const dirent* entry = readdir(listing)) {
        if (is_temporary_of(entry->d_name, prefix)) (void)unlinkat(dirfd(listing), entry->d_name, 0);
    }
    closedir(listing);
}

// The name only has to differ from other writers' (O_EXCL settles any collision), so the
// generator is seeded from the clock, the process and the thread rather than from an
// entropy device, which would raise the C library the prebuilt binary needs.
std::string random_suffix() {
    thread_local std::mt19937_64 generator{
        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(getpid()) << 32) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id())};
    std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
    std::string suffix(random_letters, ' ');
    for (char& c : suffix) c = letters[pick(generator)];
    return suffix;
}

// Copies a range of one file into another: by the kernel where it can, by reads and
// writes elsewhere. Either way one sequential pass.
int copy_range(int from, uint64_t at, int to, uint64_t out, uint64_t length, engine::ByteVec& buffer) {
    bool by_kernel = true;
    while (length > 0) {
        if (by_kernel) {
            off_t in_offset = static_cast<off_t>(at), out_offset = static_cast<off_t>(out);
            const ssize_t n = copy_file_range(from, &in_offset, to, &out_offset,
                                              static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)), 0);
            if (n > 0) {
                at += static_cast<uint64_t>(n), out += static_cast<uint64_t>(n), length -= static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EPERM && errno != ETXTBSY)
                return errno;
            by_kernel = false;  // and a copy of nothing is checked by the reads below
            continue;
        }
        if (buffer.empty()) buffer.resize(1 << 20);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        const ssize_t got = pread(from, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return -1;
        if (int error = write_at(to, buffer.data(), static_cast<size_t>(got), out); error != 0) return error;
        at += static_cast<uint64_t>(got), out += static_cast<uint64_t>(got), length -= static_cast<uint64_t>(got);
    }
    return 0;
}

// Failures of the new file that the file itself may not have: it can still change in place.
bool room_failure(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }
bool refuses_new_file(int error) { return error == EACCES || error == EPERM || error == EROFS || room_failure(error); }

struct Outcome {
    int error = 0;          // 0: the new file is in place
    bool in_place = false;  // no new file could be used: change the file itself instead
};

Outcome write_new_file(const StagedTarget& staged, int original, const struct stat& info,
                       const std::string& canonical) {
    const auto [directory, name] = split_path(canonical);
    const std::string prefix = directory + "/" + temporary_prefix(name);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = prefix + random_suffix();
        fd = open_retrying(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        // A folder that refuses new files, or no room for one: the file changes in place.
        // Anything else (no descriptor left, an I/O error) fails the call.
        if (fd < 0 && errno != EEXIST) return {errno, refuses_new_file(errno)};
    }
    if (fd < 0) return {EEXIST, true};
    Descriptor file(fd);
    // The owner where this process may give it, the group where it may, the permission bits.
    if (fchown(fd, info.st_uid, info.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), info.st_gid);
    (void)fchmod(fd, info.st_mode & 07777);

    auto abandon = [&](int error) {
        (void)unlink(temporary.c_str());
        return Outcome{error, room_failure(error)};
    };
    engine::ByteVec buffer;
    for (const auto& piece : staged.pieces()) {
        const int error = piece.bytes ? write_at(fd, piece.bytes->data() + piece.bytes_at,
                                                 static_cast<size_t>(piece.length), piece.start)
                                      : copy_range(original, piece.original, fd, piece.start, piece.length, buffer);
        if (error != 0) return abandon(error);
    }
    for (const auto& patch : staged.placed_patches()) {
        if (const int error = write_at(fd, patch.bytes.data(), patch.length, patch.at); error != 0) return abandon(error);
    }
    if (int error = flush_file(fd); error != 0) return abandon(error);
    if (::rename(temporary.c_str(), canonical.c_str()) != 0) {
        const int error = errno;
        (void)unlink(temporary.c_str());
        // A sticky directory lets this process make files but not replace another's.
        return {error, error == EPERM || error == EACCES || error == EBUSY};
    }
    // The rename is what makes the new file the file: flush the directory that records
    // it. The content is in place by now, so a failure here is not the call's.
    flush_folder(directory);
    return {};
}

}  // namespace

LockedFile::LockedFile(int read_fd, int write_fd, std::string canonical, FileChangeLock lock)
    : read_fd_(read_fd), write_fd_(write_fd), canonical_(std::move(canonical)), lock_(std::move(lock)) {}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      canonical_(std::move(other.canonical_)),
      lock_(std::move(other.lock_)) {}

LockedFile::~LockedFile() {
    // Unlocked before the descriptors close, while their numbers are still this file's.
    lock_.release();
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
}

engine::Result<LockedFile> LockedFile::open(const std::string& path, const Prefixes& prefixes) {
    // The path moves on to another file when a change renames its new file into place
    // while this one waits for the lock; the new one is opened and locked in turn.
    constexpr int attempts = 64;
    for (int attempt = 1;; ++attempt) {
        auto reading = open_regular(path, O_RDONLY);
        if (reading.fd < 0) return failure_text(prefixes.read + reading.cause);
        Descriptor read_fd(reading.fd);
        const int writing = open_retrying(path.c_str(), O_RDWR | O_NONBLOCK);
        if (writing < 0) return failure_text(prefixes.change + engine::os_error_text(errno));
        Descriptor write_fd(writing);
        (void)fcntl(writing, F_SETFL, fcntl(writing, F_GETFL) & ~O_NONBLOCK);
        std::string canonical = canonical_of(path);
        FileChangeLock lock = FileChangeLock::acquire(canonical, writing);
        const bool current = path_names(path, read_fd.fd) && path_names(path, writing);
        if (!current && attempt < attempts) {
            lock.release();
            continue;
        }
        remove_leftovers(canonical);
        // A change of this file that never finished is undone before anything reads it.
        auto recovered = recover_journalled(canonical, writing);
        if (!recovered) return failure_text(prefixes.change + recovered.error().text);
        LockedFile locked(read_fd.release(), write_fd.release(), std::move(canonical), std::move(lock));
        locked.recovered_ = recovered.value();
        return locked;
    }
}

namespace {

// A write no longer than a page, within one page, lands whole or not at all when the
// process is killed: it needs no journal.
constexpr uint64_t page_size = 4096;
bool within_one_page(const std::vector<JournalRange>& ranges) {
    return ranges.size() == 1 && ranges[0].length > 0 &&
           ranges[0].offset / page_size == (ranges[0].offset + ranges[0].length - 1) / page_size;
}

}  // namespace

Status LockedFile::put_in_place(const StagedTarget& staged, engine::ByteTarget& file) {
    if (!staged.changed()) return engine::ok();
    struct stat info {};
    if (fstat(write_fd_, &info) != 0) return io_error(errno);
    if (staged.fits_in_place()) {
        // Only the bytes that differ are written (a tag rewritten over its padding keeps
        // most of them), so that a small change is one write within a page.
        const auto patches = staged.placed_patches();
        std::vector<std::pair<uint64_t, ByteView>> writes;
        engine::ByteVec old_bytes;
        for (const auto& piece : staged.pieces()) {
            if (!piece.bytes) continue;
            ByteView bytes(piece.bytes->data() + piece.bytes_at, static_cast<size_t>(piece.length));
            old_bytes.resize(bytes.size());
            if (int error = read_at(write_fd_, old_bytes.data(), old_bytes.size(), piece.start); error != 0)
                return error < 0 ? failure_text("Reading: Expected a tag, found invalid data") : io_error(error);
            size_t first = 0, end = bytes.size();
            while (first < end && bytes[first] == old_bytes[first]) ++first;
            while (end > first && bytes[end - 1] == old_bytes[end - 1]) --end;
            if (first < end) writes.emplace_back(piece.start + first, bytes.subspan(first, end - first));
        }
        for (const auto& patch : patches) writes.emplace_back(patch.at, patch.view());
        std::vector<JournalRange> ranges;
        for (const auto& [at, bytes] : writes) ranges.push_back({at, bytes.size()});
        if (ranges.empty()) return engine::ok();
        return change_in_place(info, ranges, within_one_page(ranges), [&] {
            for (const auto& [at, bytes] : writes) {
                if (auto status = file.overwrite(at, bytes); !status) return status;
            }
            return engine::ok();
        });
    }
    // A new file renamed over one of several names would part it from the others.
    if (info.st_nlink == 1) {
        const Outcome outcome = write_new_file(staged, write_fd_, info, canonical_);
        if (!outcome.in_place) {
            if (outcome.error == 0) return engine::ok();
            if (outcome.error == -1) return failure_text("Reading: Expected a tag, found invalid data");
            return io_error(outcome.error);
        }
    }
    // In place: the engine's own edits again, each growth reserved before any byte moves
    // and the file cut only after its content has moved; everything from the first change
    // to the old end is journalled first.
    const uint64_t old_size = static_cast<uint64_t>(info.st_size);
    const uint64_t first = std::min(staged.first_change(), old_size);
    return change_in_place(info, {{first, old_size - first}}, false, [&] { return staged.replay(file); });
}

Status LockedFile::change_in_place(const struct stat& info, const std::vector<JournalRange>& ranges, bool atomic,
                                   const std::function<Status()>& change) {
    if (atomic) return change();
    auto journal = Journal::write(canonical_, write_fd_, info, ranges);
    if (!journal) return journal.error();
    Status changed = change();
    if (changed) {
        if (int error = flush_file(write_fd_); error != 0) changed = io_error(error);
    }
    if (!changed) {
        // The old content back now; where even that fails, the journal waits for the next opening.
        (void)journal->roll_back(write_fd_);
        return changed;
    }
    journal->finish();
    return engine::ok();
}

}  // namespace melotag
