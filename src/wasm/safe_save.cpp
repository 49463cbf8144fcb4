// The WebAssembly build changes bytes only: the JavaScript face saves files itself (a
// new file beside the old one, flushed and renamed over it), so a change of a path never
// reaches the engine here and is refused if it does.
#include "util/safe_save.h"

#include <utility>

namespace melotag {

LockedFile::LockedFile(int read_fd, int write_fd, std::string canonical, FileChangeLock lock)
    : read_fd_(read_fd), write_fd_(write_fd), canonical_(std::move(canonical)), lock_(std::move(lock)) {}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      canonical_(std::move(other.canonical_)),
      lock_(std::move(other.lock_)) {}

LockedFile::~LockedFile() = default;

engine::Result<LockedFile> LockedFile::open(const std::string&, const Prefixes& prefixes) {
    return engine::Error{engine::ErrorKind::Io, prefixes.change + "files are not reachable from this build"};
}

engine::Status LockedFile::put_in_place(const StagedTarget&, engine::ByteTarget&) {
    return engine::Error{engine::ErrorKind::Io, "files are not reachable from this build"};
}

}  // namespace melotag
