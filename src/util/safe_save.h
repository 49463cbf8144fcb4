// Where every change of a file on disk starts and ends. Opening takes the change locks
// and makes sure the locked file is still the one the path names; putting the new
// content in place leaves, at any moment of a crash or a failure, the old file or the
// new one:
// - when no original byte moves and the size stays, the new bytes go over the old ones
//   (journalled, unless they fit in one page);
// - otherwise the new file is written beside the old one (".NAME.melotag-XXXXXX"),
//   flushed, renamed over it, and the directory flushed;
// - a file with several names, or one beside which no new file can be made (a folder that
//   refuses it, no room for a second copy), changes in place instead, its growth reserved
//   before any byte moves; the bytes it overwrites are journalled first (journal.h), and
//   opening the file undoes a change that never finished.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/stream.h"
#include "file_lock.h"
#include "journal.h"
#include "staged_target.h"

namespace melotag {

class LockedFile {
public:
    struct Prefixes {
        std::string read = "Failed to open file: ";    // opening for reading failed
        std::string change = "Failed to open file: ";  // opening for writing failed
    };
    // Both handles on the same regular file, under the change locks; a failure's text
    // starts with the prefix of the open that failed.
    static engine::Result<LockedFile> open(const std::string& path, const Prefixes& prefixes);
    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&&) = delete;
    ~LockedFile();

    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }
    // Puts `staged`'s new content in place; `file` is the target over write_fd() that
    // `staged` was made over. The failure text is the cause alone.
    engine::Status put_in_place(const StagedTarget& staged, engine::ByteTarget& file);
    // Whether opening rolled back a change of the file that never finished.
    bool recovered() const { return recovered_; }

private:
    LockedFile(int read_fd, int write_fd, std::string canonical, FileChangeLock lock);
    // Runs `change` on the file itself, journalling `ranges` of its old content first
    // unless the change is `atomic` (one write within one page); undone where it fails.
    engine::Status change_in_place(const struct stat& info, const std::vector<JournalRange>& ranges, bool atomic,
                                   const std::function<engine::Status()>& change);
    bool recovered_ = false;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::string canonical_;
    FileChangeLock lock_;
};

}  // namespace melotag
