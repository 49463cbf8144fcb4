#include "journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/core/stream.h"
#include "posix_io.h"

namespace melotag {

namespace {

engine::Error io_error(int error) { return {engine::ErrorKind::Io, engine::os_error_text(error)}; }

// Layout, little-endian: the opening magic; the file's device, inode, birth time (seconds,
// nanoseconds; 0 where the system keeps none) and old size; the number of ranges; each
// range's offset, length and old bytes; then a checksum of all that and the closing magic.
constexpr std::string_view opening = "MTJOURN1";
constexpr std::string_view closing = "MTJEND01";
constexpr size_t header_size = 8 + 6 * 8;
constexpr size_t range_header_size = 16;
constexpr size_t trailer_size = 16;
constexpr size_t copy_chunk = 1 << 20;
constexpr std::string_view journal_suffix = ".melotag-journal";
constexpr size_t name_limit = 255;

// FNV-1a, 64 bits: enough to tell a torn journal from a whole one.
struct Checksum {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(const uint8_t* bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) value = (value ^ bytes[i]) * 0x100000001b3ull;
    }
};

void put64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t get64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(at[i]) << (8 * i);
    return value;
}

// Who the file is: device, inode and, where the system keeps one, its birth time, so that
// a later file given the same inode is not taken for it.
struct Identity {
    uint64_t device = 0, inode = 0, born_seconds = 0, born_nanoseconds = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(int fd, const struct stat& info) {
    Identity identity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), 0, 0};
#if defined(__linux__) && defined(STATX_BTIME)
    struct statx extended {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME)) {
        identity.born_seconds = static_cast<uint64_t>(extended.stx_btime.tv_sec);
        identity.born_nanoseconds = extended.stx_btime.tv_nsec;
    }
#else
    (void)fd;
#endif
    return identity;
}

// The nearest folder at or above `path` that exists: whether this user may write there.
bool may_make(std::string path) {
    for (;;) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) && access(path.c_str(), W_OK | X_OK) == 0;
        const std::string parent = split_path(path).first;
        if (parent == path || errno != ENOENT) return false;
        path = parent;
    }
}

// The user's state folder: $XDG_STATE_HOME/melotag, else ~/.local/state/melotag, else,
// for a user without a home to write to (a service account), a private folder in the
// temporary folder. Chosen once: the environment may change under the pool later.
const std::string& state_folder() {
    static const std::string folder = [] {
        std::vector<std::string> candidates;
        if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
            candidates.push_back(std::string(state) + "/melotag");
        std::string home;
        if (const char* set = std::getenv("HOME"); set && set[0] == '/') home = set;
        else if (const passwd* user = getpwuid(getuid()); user && user->pw_dir) home = user->pw_dir;
        if (!home.empty()) candidates.push_back(home + "/.local/state/melotag");
        const char* temporary = std::getenv("TMPDIR");
        candidates.push_back(std::string(temporary && temporary[0] == '/' ? temporary : "/tmp") + "/melotag-state-" +
                             std::to_string(getuid()));
        for (const std::string& candidate : candidates)
            if (may_make(candidate)) return candidate;
        return std::string();
    }();
    return folder;
}

// Makes the folder and those above it that are missing, private to the user, and takes
// it only when it is a folder of this user's (not a link another user put there).
int make_folders(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return errno;
        const auto [parent, name] = split_path(folder);
        if (parent == folder || name.empty()) return ENOENT;
        if (int error = make_folders(parent); error != 0) return error;
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return EACCES;
    return 0;
}

std::string hex(uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = digits[value & 15];
    return text;
}

std::string beside_path(const std::string& path) {
    const auto [folder, name] = split_path(path);
    return folder + "/" + hidden_name(name, std::string(journal_suffix));
}

std::string state_path(const struct stat& info) {
    const std::string& folder = state_folder();
    if (folder.empty()) return {};
    return folder + "/" + hex(static_cast<uint64_t>(info.st_dev)) + "-" + hex(static_cast<uint64_t>(info.st_ino)) +
           std::string(journal_suffix);
}

// Writes the journal into `out`: 0 or an errno value.
int fill_journal(int out, int file, const Identity& identity, uint64_t old_size, const std::vector<JournalRange>& ranges) {
    Checksum sum;
    uint64_t at = 0;
    auto put = [&](const uint8_t* bytes, size_t length) {
        sum.add(bytes, length);
        const int error = write_at(out, bytes, length, at);
        at += length;
        return error;
    };
    uint8_t header[header_size];
    std::memcpy(header, opening.data(), 8);
    put64(header + 8, identity.device);
    put64(header + 16, identity.inode);
    put64(header + 24, identity.born_seconds);
    put64(header + 32, identity.born_nanoseconds);
    put64(header + 40, old_size);
    put64(header + 48, ranges.size());
    if (int error = put(header, sizeof header); error != 0) return error;
    engine::ByteVec chunk;
    for (const JournalRange& range : ranges) {
        uint8_t range_header[range_header_size];
        put64(range_header, range.offset);
        put64(range_header + 8, range.length);
        if (int error = put(range_header, sizeof range_header); error != 0) return error;
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(range.length, copy_chunk)));
        for (uint64_t done = 0; done < range.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(range.length - done, chunk.size()));
            if (int error = read_at(file, chunk.data(), n, range.offset + done); error != 0)
                return error < 0 ? EIO : error;
            if (int error = put(chunk.data(), n); error != 0) return error;
            done += n;
        }
    }
    uint8_t trailer[trailer_size];
    put64(trailer, sum.value);
    std::memcpy(trailer + 8, closing.data(), 8);
    if (int error = write_at(out, trailer, sizeof trailer, at); error != 0) return error;
    return flush_file(out);
}

// What a journal found on disk holds.
enum class Verdict { Complete, Unusable };

struct Parsed {
    Verdict verdict = Verdict::Unusable;
    uint64_t old_size = 0;
};

// Reads the whole journal once to check its checksum and its ranges against `identity`.
Parsed check_journal(int journal, const Identity& identity) {
    struct stat info {};
    if (fstat(journal, &info) != 0 || info.st_size < static_cast<off_t>(header_size + trailer_size)) return {};
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint8_t header[header_size];
    if (read_at(journal, header, sizeof header, 0) != 0 || std::memcmp(header, opening.data(), 8) != 0) return {};
    const Identity named{get64(header + 8), get64(header + 16), get64(header + 24), get64(header + 32)};
    if (!(named == identity)) return {};
    const uint64_t old_size = get64(header + 40);
    const uint64_t count = get64(header + 48);
    Checksum sum;
    sum.add(header, sizeof header);
    uint64_t at = header_size;
    engine::ByteVec chunk(copy_chunk);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t range_header[range_header_size];
        if (size - at < range_header_size + trailer_size) return {};
        if (read_at(journal, range_header, sizeof range_header, at) != 0) return {};
        sum.add(range_header, sizeof range_header);
        at += range_header_size;
        const uint64_t offset = get64(range_header), length = get64(range_header + 8);
        if (offset > old_size || length > old_size - offset || length > size - at - trailer_size) return {};
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, chunk.size()));
            if (read_at(journal, chunk.data(), n, at + done) != 0) return {};
            sum.add(chunk.data(), n);
            done += n;
        }
        at += length;
    }
    uint8_t trailer[trailer_size];
    if (size - at != trailer_size || read_at(journal, trailer, sizeof trailer, at) != 0) return {};
    if (get64(trailer) != sum.value || std::memcmp(trailer + 8, closing.data(), 8) != 0) return {};
    return {Verdict::Complete, old_size};
}

// Puts a checked journal's old bytes and size back into `file` and flushes it.
int apply_journal(int journal, int file, uint64_t old_size) {
    uint8_t header[header_size];
    if (int error = read_at(journal, header, sizeof header, 0); error != 0) return error < 0 ? EIO : error;
    const uint64_t count = get64(header + 48);
    uint64_t at = header_size;
    engine::ByteVec chunk(copy_chunk);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t range_header[range_header_size];
        if (int error = read_at(journal, range_header, sizeof range_header, at); error != 0) return error < 0 ? EIO : error;
        at += range_header_size;
        const uint64_t offset = get64(range_header), length = get64(range_header + 8);
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, chunk.size()));
            if (int error = read_at(journal, chunk.data(), n, at + done); error != 0) return error < 0 ? EIO : error;
            if (int error = write_at(file, chunk.data(), n, offset + done); error != 0) return error;
            done += n;
        }
        at += length;
    }
    while (ftruncate(file, static_cast<off_t>(old_size)) != 0) {
        if (errno != EINTR) return errno;
    }
    return flush_file(file);
}

bool refuses_new_files(int error) { return error == EACCES || error == EPERM || error == EROFS || error == ENOENT; }

}  // namespace

std::string hidden_name(const std::string& name, const std::string& suffix) {
    std::string hidden(".");
    if (1 + name.size() + suffix.size() <= name_limit) {
        hidden.append(name).append(suffix);
        return hidden;
    }
    Checksum digest;
    digest.add(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    // The start of the name, cut where no UTF-8 sequence is split, then "~" and the digest.
    size_t keep = name_limit - 1 - suffix.size() - 17;
    while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;
    hidden.append(name, 0, keep).append("~").append(hex(digest.value)).append(suffix);
    return hidden;
}

engine::Result<Journal> Journal::write(const std::string& canonical, int fd, const struct stat& info,
                                       const std::vector<JournalRange>& ranges) {
    const Identity identity = identity_of(fd, info);
    // Beside the file where it may be made; in the state folder where not, and first for a
    // file with several names, which a read through any of them finds by device and inode.
    std::vector<std::string> places{beside_path(canonical)};
    if (std::string state = state_path(info); !state.empty())
        places.insert(info.st_nlink > 1 ? places.begin() : places.end(), std::move(state));
    int refused = EACCES;
    for (const std::string& place : places) {
        const std::string folder = split_path(place).first;
        if (folder == state_folder()) {
            if (int error = make_folders(folder); error != 0) {
                refused = error;
                continue;
            }
        }
        const int out = open_retrying(place.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) {
            if (refuses_new_files(errno)) {
                refused = errno;
                continue;
            }
            return io_error(errno);
        }
        Descriptor journal(out);
        // Readable by whoever may read the file: another user who may write it can recover it.
        (void)fchmod(out, info.st_mode & 0666);
        if (int error = fill_journal(out, fd, identity, static_cast<uint64_t>(info.st_size), ranges); error != 0) {
            (void)unlink(place.c_str());
            return io_error(error);
        }
        flush_folder(folder);
        return Journal(place);
    }
    return io_error(refused);
}

Journal::Journal(Journal&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

void Journal::finish() {
    if (path_.empty()) return;
    (void)unlink(path_.c_str());
    path_.clear();
}

engine::Status Journal::roll_back(int fd) {
    if (path_.empty()) return engine::ok();
    const int journal = open_retrying(path_.c_str(), O_RDONLY);
    if (journal < 0) return io_error(errno);
    Descriptor held(journal);
    struct stat info {};
    if (fstat(fd, &info) != 0) return io_error(errno);
    const Parsed parsed = check_journal(journal, identity_of(fd, info));
    if (parsed.verdict != Verdict::Complete) return io_error(EIO);
    if (int error = apply_journal(journal, fd, parsed.old_size); error != 0) return io_error(error);
    finish();
    return engine::ok();
}

engine::Result<bool> recover_journalled(const std::string& canonical, int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return io_error(errno);
    const Identity identity = identity_of(fd, info);
    bool applied = false;
    for (const std::string& place : {beside_path(canonical), state_path(info)}) {
        if (place.empty()) continue;
        const int journal = open_retrying(place.c_str(), O_RDONLY);
        if (journal < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;  // none there
        // One that cannot be looked at (no descriptor left, an I/O error) is not passed over.
        if (journal < 0) return io_error(errno);
        Descriptor held(journal);
        const Parsed parsed = check_journal(journal, identity);
        if (parsed.verdict == Verdict::Complete && !applied) {
            // Left by a change that never finished: the old content comes back.
            if (int error = apply_journal(journal, fd, parsed.old_size); error != 0) return io_error(error);
            applied = true;
        }
        // A torn journal was never followed by a change; another file's is no use to this one.
        (void)unlink(place.c_str());
        flush_folder(split_path(place).first);
    }
    return applied;
}

bool journal_present(const std::string& path, const struct stat& info) {
    struct stat found {};
    if (stat(beside_path(path).c_str(), &found) == 0) return true;
    if (const std::string state = state_path(info); !state.empty() && stat(state.c_str(), &found) == 0) return true;
    // Through a symbolic link, the journal is beside the file it names.
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
    char* target = realpath(path.c_str(), nullptr);
    if (!target) return false;
    const bool beside_target = stat(beside_path(target).c_str(), &found) == 0;
    std::free(target);
    return beside_target;
}

}  // namespace melotag
