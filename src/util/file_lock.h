// The locks a change of a file holds from its open until the new content is in place.
// Within the process: one lock per canonical path, so that names reached through links
// and a file renamed into place meet at the same lock. Across processes: an advisory
// lock on the open file, which other programs that change files without taking one do
// not see. Reads take neither.
#pragma once

#include <memory>
#include <string>

namespace melotag {

class FileChangeLock {
public:
    // Waits for the process's lock on `canonical_path`, then for the advisory lock on
    // `fd` (open for writing). Neither wait spins; a file system without advisory locks
    // gets the process's lock only.
    static FileChangeLock acquire(const std::string& canonical_path, int fd);
    FileChangeLock(FileChangeLock&& other) noexcept;
    FileChangeLock& operator=(FileChangeLock&&) = delete;
    ~FileChangeLock();
    // Lets both locks go now; later calls do nothing.
    void release();

    struct Entry;

private:
    FileChangeLock() = default;
    std::shared_ptr<Entry> entry_;
    int fd_ = -1;  // not owned: unlocked here, closed by its owner afterwards
};

// Waits until no change holds the advisory lock of the file open as `fd` (for reading is
// enough); a file system without advisory locks does not wait.
void wait_for_change_locks(int fd);

}  // namespace melotag
