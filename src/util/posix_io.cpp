#include "posix_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/stream.h"

namespace melotag {

OpenedFile open_regular(const std::string& path, int flags) {
    if (path.find('\0') != std::string::npos) return {-1, "file name contained an unexpected NUL byte"};
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer.
    const int fd = open_retrying(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return {-1, engine::os_error_text(errno)};
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return {-1, engine::os_error_text(error)};
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return {-1, "not a regular file"};
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, {}};
}

}  // namespace melotag
