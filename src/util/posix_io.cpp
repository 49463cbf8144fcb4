/*
 * Wraps POSIX file calls so that partial transfers are continued and failures come back as values
 * instead of through errno. Reads and writes take explicit offsets and leave the descriptor's own
 * file position alone.
 */
#include "posix_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/stream.h"

namespace melotag {

OpenedFile open_regular(const std::string& path, int flags) {
    // c_str() would end at the NUL, so "a.mp3\0x" would open "a.mp3" instead.
    if (path.find('\0') != std::string::npos) return {-1, "file name contained an unexpected NUL byte"};
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer.
    const int fd = open_retrying(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return {-1, engine::os_error_text(errno)};
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return {-1, engine::os_error_text(error)};
    }
    // Tested on the open descriptor, so the answer holds even if the path is renamed meanwhile.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return {-1, "not a regular file"};
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, {}};
}

std::pair<std::string, std::string> split_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // "/a.mp3" gives "/" and "a.mp3"; the plain substr would leave the folder empty.
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

int write_at(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t put = pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this exit, a write that makes no progress would loop forever.
        if (put == 0) return ENOSPC;
        done += static_cast<size_t>(put);
    }
    return 0;
}

int read_at(int fd, uint8_t* bytes, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        // After 6 of 10 bytes, the next call asks for 4 at offset + 6.
        const ssize_t got = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Negative, so it cannot be confused with an errno value; the buffer may already be partly
        // filled.
        if (got == 0) return -1;
        done += static_cast<size_t>(got);
    }
    return 0;
}

int flush_file(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void flush_folder(const std::string& folder) {
    const int listing = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (listing < 0) return;
    (void)fsync(listing);
    ::close(listing);
}

}  // namespace melotag
