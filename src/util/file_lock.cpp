#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace melotag {

struct FileChangeLock::Entry {
    std::mutex mutex;
};

namespace {

struct LockTable {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<FileChangeLock::Entry>> entries;
};

LockTable& lock_table() {
    static LockTable* table = new LockTable();  // never destroyed: pool threads may outlive exit
    return *table;
}

std::shared_ptr<FileChangeLock::Entry> entry_for(const std::string& key) {
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    auto& slot = table.entries[key];
    auto entry = slot.lock();
    if (!entry) {
        entry = std::make_shared<FileChangeLock::Entry>();
        slot = entry;
    }
    // Forget files no call holds any more, so the table stays small.
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        it = it->second.expired() ? table.entries.erase(it) : std::next(it);
    }
    return entry;
}

// A lock of the open file description: it is the file's, whichever name opened it, and
// conflicts with every other open of the file, in this process or another.
bool lock_file(int fd, short type) {
#ifdef F_OFD_SETLKW
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &range) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return false;
        break;  // a kernel without them: whole-file locks of the same kind
    }
#endif
    for (;;) {
        if (flock(fd, type == F_UNLCK ? LOCK_UN : type == F_RDLCK ? LOCK_SH : LOCK_EX) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

void wait_for_change_locks(int fd) {
    if (lock_file(fd, F_RDLCK)) (void)lock_file(fd, F_UNLCK);
}

FileChangeLock FileChangeLock::acquire(const std::string& canonical_path, int fd) {
    FileChangeLock lock;
    lock.entry_ = entry_for(canonical_path);
    lock.entry_->mutex.lock();
    // A file system that keeps no locks (ENOLCK, EOPNOTSUPP) still gets the process's.
    if (fd >= 0 && lock_file(fd, F_WRLCK)) lock.fd_ = fd;
    return lock;
}

FileChangeLock::FileChangeLock(FileChangeLock&& other) noexcept
    : entry_(std::move(other.entry_)), fd_(std::exchange(other.fd_, -1)) {}

FileChangeLock::~FileChangeLock() { release(); }

void FileChangeLock::release() {
    if (fd_ >= 0) (void)lock_file(std::exchange(fd_, -1), F_UNLCK);
    if (entry_) {
        entry_->mutex.unlock();
        entry_.reset();
    }
}

}  // namespace melotag
