// The engine reads and writes files only through these: positioned reads over a file
// descriptor or over bytes in memory, and whole-range replacement for saving.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bytes.h"
#include "result.h"

namespace melotag::engine {

// The cause text of an operating system error: its description, " (os error N)".
std::string os_error_text(int error_number);

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Fills `out` from `offset`; a range past the end is a parse failure, not a short read.
    virtual Status read(uint64_t offset, std::span<uint8_t> out) = 0;

    // Reads `length` bytes at `offset` after checking they exist; never sizes an
    // allocation from a file field before that check.
    Result<ByteVec> read_vec(uint64_t offset, uint64_t length);
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size() && length <= size() - offset;
    }
};

class ByteTarget : public ByteSource {
public:
    // Replaces `old_length` bytes at `offset` by `bytes`, moving everything after them.
    // A file grows to its final size before any byte moves, so running out of space
    // fails while the file is still as it was.
    virtual Status replace(uint64_t offset, uint64_t old_length, ByteView bytes) = 0;
    // Overwrites bytes in place; the size does not change.
    virtual Status overwrite(uint64_t offset, ByteView bytes) = 0;
    // Overwrites at most `max_patch` bytes in place, as overwrite does. A pass that changes a
    // few bytes in each of many places (the number and CRC of every later Ogg page) goes
    // through here, so that a target which stages its edits keeps each in a few bytes, not
    // as a copy of the bytes around it: its memory is then bounded by the changes, not the file.
    static constexpr size_t max_patch = 8;
    virtual Status patch(uint64_t offset, ByteView bytes) { return overwrite(offset, bytes); }
};

// Bytes in memory. The save side starts as a view of the parse side's bytes and builds
// its own vector only at the first change, so a save holds the input and the result.
// Made over a vector it may edit, it changes that vector in place instead: a save then
// holds the file once, plus whatever the vector's spare capacity absorbs of its growth.
class MemorySource final : public ByteTarget {
public:
    explicit MemorySource(ByteView bytes) : view_(bytes) {}
    explicit MemorySource(ByteVec& editable) : view_(editable), editable_(&editable) {}
    uint64_t size() const override { return view_.size(); }
    Status read(uint64_t offset, std::span<uint8_t> out) override;
    Status replace(uint64_t offset, uint64_t old_length, ByteView bytes) override;
    Status overwrite(uint64_t offset, ByteView bytes) override;
    ByteView bytes() const { return view_; }
    // The final contents; a copy only when nothing was changed.
    ByteVec take();

private:
    Status edit_in_place(size_t at, size_t removed, ByteView bytes);
    ByteView view_;
    ByteVec owned_;
    bool owns_ = false;
    ByteVec* editable_ = nullptr;
};

// An open file descriptor, read with pread and written with pwrite. Does not own it.
// Small reads are served from two read-ahead windows, one at the end of the file (where
// trailing tags and their footers sit) and one that follows the reads elsewhere and grows
// while they go on, so a parse costs a few system calls instead of one per header. Any
// write empties both.
class FileSource final : public ByteTarget {
public:
    static Result<FileSource> over(int fd);
    uint64_t size() const override { return size_; }
    Status read(uint64_t offset, std::span<uint8_t> out) override;
    Status replace(uint64_t offset, uint64_t old_length, ByteView bytes) override;
    Status overwrite(uint64_t offset, ByteView bytes) override;
    // The error number of the first read the system refused, 0 while none was: a parse
    // that went on without what such a read would have given has not read the file.
    int read_error() const { return read_error_; }

private:
    struct Window {
        std::unique_ptr<uint8_t[]> bytes;  // left uninitialised: filled before it is read
        size_t capacity = 0;
        uint64_t offset = 0;
        size_t length = 0;
        bool holds(uint64_t at, size_t n) const { return at >= offset && at - offset <= length && n <= length - (at - offset); }
    };
    FileSource(int fd, uint64_t size);
    Status read_direct(uint64_t offset, std::span<uint8_t> out);
    Status fill(Window& window, uint64_t offset, size_t length);
    void forget_windows() { ahead_.length = tail_.length = 0; }
    Status write_all(uint64_t offset, ByteView bytes);
    Status move_bytes(uint64_t from, uint64_t to, uint64_t length);
    Status set_size(uint64_t new_size);
    int fd_;
    uint64_t size_;
    Window ahead_, tail_;
    size_t ahead_next_;  // each refill of the ahead window reads twice as much, up to a limit
    int read_error_ = 0;
    Error refused_read(int error_number);
};

}  // namespace melotag::engine
