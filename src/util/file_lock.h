// Changing operations on one file (same device and inode) run one at a time within the
// process; reads take no lock.
#pragma once

#include <memory>
#include <string>

namespace melotag {

class FileChangeLock {
public:
    // Locks the file behind `fd`; a descriptor that cannot be identified locks nothing.
    static FileChangeLock acquire(int fd);
    // Locks the file a path names now; a missing file locks nothing.
    static FileChangeLock acquire_path(const std::string& path);
    FileChangeLock(FileChangeLock&&) noexcept = default;
    ~FileChangeLock();

    struct Entry;

private:
    FileChangeLock() = default;
    static FileChangeLock acquire_id(unsigned long long device, unsigned long long inode);
    std::shared_ptr<Entry> entry_;
};

}  // namespace melotag
