// Opening files the way every operation does: close-on-exec, retried when interrupted.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace melotag {

inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace melotag
