// The rollback journal of a change made in the file itself: before the first byte changes,
// the bytes the change will overwrite are copied into a journal and flushed; the change is
// made and flushed; the journal is removed. A journal found later (a crash, a kill) holds
// the file's old bytes and size, and puts them back.
//
// It sits beside the file, hidden and without an audio extension (".NAME.melotag-journal"),
// or, where that folder refuses it or the file has several names, in the user's state
// folder, named by the file's device and inode. Its header names the file (device, inode,
// old size) and a checksum covers it whole, so a torn journal or another file's is never
// applied.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/result.h"

namespace melotag {

// A range of the file's old content that the change overwrites.
struct JournalRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class Journal {
public:
    // Copies `ranges` of the file open as `fd` (its name `canonical`, its state `info`)
    // into a new journal and flushes it; the file is not touched.
    static engine::Result<Journal> write(const std::string& canonical, int fd, const struct stat& info,
                                         const std::vector<JournalRange>& ranges);
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&&) = delete;
    ~Journal() = default;  // a journal not finished stays for the recovery

    // The change is in place and flushed: the journal goes.
    void finish();
    // The change failed part way: the file gets its old bytes back and the journal goes;
    // where that fails too, the journal stays for the next opening of the file.
    engine::Status roll_back(int fd);

private:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Under the file's change locks (`fd` open for writing): applies a complete journal of
// the file (its old bytes and size back, flushed) and removes it; removes one that is
// torn or another file's. True when the file was rolled back.
engine::Result<bool> recover_journalled(const std::string& canonical, int fd);

// Whether a journal of the file named `path` (its state `info`) may be waiting: a quick
// look for reads, which take no lock unless one is there.
bool journal_present(const std::string& path, const struct stat& info);

// A hidden name for the file `name` with `suffix`, shortened (the name's start and a
// digest of all of it) where the whole would pass the file system's name limit.
std::string hidden_name(const std::string& name, const std::string& suffix);

}  // namespace melotag
