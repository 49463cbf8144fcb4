// Reading and writing a file whole, for the cover functions that take a path. A write
// goes to a temporary file beside the target that is renamed over it, so a failure or a
// crash part-way leaves the old content in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "audio_source.h"
#include "posix_io.h"

namespace melotag {

namespace {

int write_all(int fd, const ByteVec& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return -1;
        done += static_cast<size_t>(put);
    }
    return 0;
}

std::string cause_of(int error) {
    return error == -1 ? std::string("failed to write whole buffer") : engine::os_error_text(error);
}

std::string temporary_name(const std::string& target) {
    std::random_device entropy;
    return target + ".melotag-" + std::to_string(entropy()) + ".tmp";
}

// Writes into the file itself: the way used where no temporary file can be made beside it.
Status write_in_place(const std::string& path, const ByteVec& bytes) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return failure("Failed to write file: " + engine::os_error_text(errno));
    const int error = write_all(fd, bytes);
    ::close(fd);
    if (error != 0) return failure("Failed to write file: " + cause_of(error));
    return engine::ok();
}

}  // namespace

Result<ByteVec> read_whole_file(const std::string& path) {
    const std::string prefix = "Failed to read file: ";
    if (path.find('\0') != std::string::npos) return failure(prefix + "file name contained an unexpected NUL byte");
    const int fd = open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) return failure(prefix + engine::os_error_text(errno));
    struct stat info {};
    size_t capacity = 1 << 16;
    if (fstat(fd, &info) == 0 && info.st_size > 0) capacity = static_cast<size_t>(info.st_size) + 1;
    ByteVec bytes(capacity);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return failure(prefix + engine::os_error_text(error));
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

Status write_whole_file(const std::string& path, const ByteVec& bytes) {
    const std::string prefix = "Failed to write file: ";
    if (path.find('\0') != std::string::npos) return failure(prefix + "file name contained an unexpected NUL byte");
    // The target must be writable as it is: a read-only file fails here, unchanged.
    const int check = open_retrying(path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (check < 0) return failure(prefix + engine::os_error_text(errno));
    struct stat info {};
    const bool known = fstat(check, &info) == 0;
    ::close(check);

    char resolved[PATH_MAX];
    const std::string target = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    const std::string temporary = temporary_name(target);
    const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return write_in_place(path, bytes);
    if (known) {
        (void)fchown(fd, info.st_uid, info.st_gid);
        (void)fchmod(fd, info.st_mode & 07777);
    }
    int error = write_all(fd, bytes);
    if (error == 0 && fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return failure(prefix + cause_of(error));
    }
    return engine::ok();
}

}  // namespace melotag
