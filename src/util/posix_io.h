// Opening files the way every operation does: close-on-exec, retried when interrupted,
// and only regular files.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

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

}  // namespace melotag
