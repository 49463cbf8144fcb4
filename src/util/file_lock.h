// Changing operations on one file (same device and inode) run one at a time within the
// process; reads take no lock.
#pragma once

#include <memory>

namespace melotag {

class FileChangeLock {
public:
    // Locks the file behind `fd`; a descriptor that cannot be identified locks nothing.
    static FileChangeLock acquire(int fd);
    FileChangeLock(FileChangeLock&&) noexcept = default;
    ~FileChangeLock();

    struct Entry;

private:
    FileChangeLock() = default;
    std::shared_ptr<Entry> entry_;
};

}  // namespace melotag
