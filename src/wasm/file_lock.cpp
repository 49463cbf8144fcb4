// The WebAssembly build reaches no file itself (the JavaScript face reads and writes
// files, under its own lock) and runs one call at a time: the change lock holds nothing.
#include "util/file_lock.h"

#include <utility>

namespace melotag {

struct FileChangeLock::Entry {};

FileChangeLock FileChangeLock::acquire(const std::string&, int fd) {
    FileChangeLock lock;
    lock.fd_ = fd;
    return lock;
}

FileChangeLock::FileChangeLock(FileChangeLock&& other) noexcept
    : entry_(std::move(other.entry_)), fd_(std::exchange(other.fd_, -1)) {}

FileChangeLock::~FileChangeLock() { release(); }

void FileChangeLock::release() {
    fd_ = -1;
    entry_.reset();
}

void wait_for_change_locks(int) {}

}  // namespace melotag
