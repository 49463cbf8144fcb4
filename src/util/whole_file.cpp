// Reading a file whole, for the cover reader that takes a path.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio_source.h"
#include "posix_io.h"

namespace melotag {

Result<ByteVec> read_whole_file(const std::string& path) {
    const std::string prefix = "Failed to read file: ";
    const auto opened = open_regular(path, O_RDONLY);
    if (opened.fd < 0) return failure(prefix + opened.cause);
    const int fd = opened.fd;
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

}  // namespace melotag
