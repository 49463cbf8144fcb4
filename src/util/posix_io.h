// Opening files the way every operation does: close-on-exec, retried when interrupted,
// and only regular files.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <cstdint>
#include <cstddef>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace melotag {

inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An existing regular file opened with `flags`, or the cause of the failure. A FIFO, a
// device or a directory is refused without waiting for a writer or touching the device.
struct OpenedFile {
    int fd = -1;
    std::string cause;
};
OpenedFile open_regular(const std::string& path, int flags);

// A descriptor closed when it goes out of scope, unless released.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The folder and the name of a path ("." for a bare name).
std::pair<std::string, std::string> split_path(const std::string& path);

// 0, an errno value, or ENOSPC when the system took nothing.
int write_at(int fd, const uint8_t* bytes, size_t length, uint64_t offset);
// 0, an errno value, or -1 when the file ended before the range did.
int read_at(int fd, uint8_t* bytes, size_t length, uint64_t offset);

// Flushes a file to disk, retried when interrupted: 0 or an errno value.
int flush_file(int fd);
// Flushes a folder's entries (a file made, renamed or removed in it); failures are ignored.
void flush_folder(const std::string& folder);

}  // namespace melotag
