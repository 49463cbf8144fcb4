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

using FileId = std::pair<unsigned long long, unsigned long long>;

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
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return FileChangeLock();
    return acquire_id(info.st_dev, info.st_ino);
}

FileChangeLock FileChangeLock::acquire_path(const std::string& path) {
    struct stat info {};
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &info) != 0) return FileChangeLock();
    return acquire_id(info.st_dev, info.st_ino);
}

FileChangeLock FileChangeLock::acquire_id(unsigned long long device, unsigned long long inode) {
    FileChangeLock lock;
    LockTable& table = lock_table();
    {
        std::lock_guard guard(table.mutex);
        auto& slot = table.entries[{device, inode}];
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
