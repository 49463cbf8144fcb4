#include "file_lock.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace melotag {

struct FileChangeLock::Entry {
    std::mutex mutex;
};

namespace {

using FileId = std::pair<dev_t, ino_t>;

struct LockTable {
    std::mutex mutex;
    std::map<FileId, std::weak_ptr<FileChangeLock::Entry>> entries;
};

LockTable& lock_table() {
    static LockTable* table = new LockTable();  // never destroyed: pool threads may outlive exit
    return *table;
}

}  // namespace

FileChangeLock FileChangeLock::acquire(int fd) {
    FileChangeLock lock;
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return lock;
    LockTable& table = lock_table();
    {
        std::lock_guard guard(table.mutex);
        auto& slot = table.entries[{info.st_dev, info.st_ino}];
        lock.entry_ = slot.lock();
        if (!lock.entry_) {
            lock.entry_ = std::make_shared<Entry>();
            slot = lock.entry_;
        }
        // Forget files no call holds any more, so the table stays small.
        for (auto it = table.entries.begin(); it != table.entries.end();) {
            it = it->second.expired() ? table.entries.erase(it) : std::next(it);
        }
    }
    lock.entry_->mutex.lock();
    return lock;
}

FileChangeLock::~FileChangeLock() {
    if (entry_) entry_->mutex.unlock();
}

}  // namespace melotag
