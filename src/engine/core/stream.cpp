#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace melotag::engine {

std::string os_error_text(int error_number) {
    char buffer[256] = {0};
    // strerror_r has two signatures; both forms are handled by overload on the result.
    auto pick = [&](auto result) -> const char* {
        if constexpr (std::is_same_v<decltype(result), char*>) return result;
        else return result == 0 ? buffer : "Unknown error";
    };
    const char* text = pick(strerror_r(error_number, buffer, sizeof buffer));
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// Read-ahead: small first, since most tags are small; doubled while reads go on.
constexpr size_t first_ahead_window = 16 * 1024;
constexpr size_t largest_ahead_window = 256 * 1024;
constexpr size_t tail_window = 8 * 1024;
}  // namespace

static Error io_error(int error_number) { return {ErrorKind::Io, os_error_text(error_number)}; }
static Error past_end() { return parse_error("Reading: Expected a tag, found invalid data"); }

Result<ByteVec> ByteSource::read_vec(uint64_t offset, uint64_t length) {
    if (!contains(offset, length)) return past_end();
    // Where size_t is 32 bits (wasm32), a source larger than memory can state a length no
    // vector holds: refused, where the cast below would cut it to a shorter read.
    if (length > ByteVec().max_size()) return parse_error("Reading: a region too large to hold in memory");
    ByteVec bytes(static_cast<size_t>(length));
    if (auto status = read(offset, bytes); !status) return status.error();
    return bytes;
}

Status MemorySource::read(uint64_t offset, std::span<uint8_t> out) {
    if (!contains(offset, out.size())) return past_end();
    if (!out.empty()) std::memcpy(out.data(), view_.data() + offset, out.size());
    return ok();
}

Status MemorySource::replace(uint64_t offset, uint64_t old_length, ByteView bytes) {
    if (!contains(offset, old_length)) return past_end();
    const size_t at = static_cast<size_t>(offset);
    const size_t removed = static_cast<size_t>(old_length);
    if (editable_) return edit_in_place(at, removed, bytes);
    if (owns_ && bytes.size() == removed) {
        std::copy(bytes.begin(), bytes.end(), owned_.begin() + at);
        return ok();
    }
    ByteVec result;
    result.reserve(view_.size() - removed + bytes.size());
    result.insert(result.end(), view_.begin(), view_.begin() + at);
    result.insert(result.end(), bytes.begin(), bytes.end());
    result.insert(result.end(), view_.begin() + at + removed, view_.end());
    owned_ = std::move(result);
    owns_ = true;
    view_ = owned_;
    return ok();
}

Status MemorySource::edit_in_place(size_t at, size_t removed, ByteView bytes) {
    ByteVec& v = *editable_;
    const uint8_t* base = v.data();
    ByteVec own_copy;
    if (!bytes.empty() && bytes.data() >= base && bytes.data() < base + v.size()) {
        own_copy.assign(bytes.begin(), bytes.end());  // the new bytes come from the vector itself
        bytes = own_copy;
    }
    const size_t old_size = v.size();
    const size_t tail = old_size - at - removed;
    if (bytes.size() > removed) {
        v.resize(old_size + (bytes.size() - removed));  // within the capacity: no second copy
        std::memmove(v.data() + at + bytes.size(), v.data() + at + removed, tail);
    } else if (bytes.size() < removed) {
        std::memmove(v.data() + at + bytes.size(), v.data() + at + removed, tail);
        v.resize(old_size - (removed - bytes.size()));
    }
    if (!bytes.empty()) std::memcpy(v.data() + at, bytes.data(), bytes.size());
    view_ = v;
    return ok();
}

Status MemorySource::overwrite(uint64_t offset, ByteView bytes) {
    return replace(offset, bytes.size(), bytes);
}

ByteVec MemorySource::take() {
    if (editable_) {
        view_ = {};
        return std::move(*editable_);
    }
    if (owns_) return std::move(owned_);
    return ByteVec(view_.begin(), view_.end());
}

FileSource::FileSource(int fd, uint64_t size) : fd_(fd), size_(size), ahead_next_(first_ahead_window) {}

Result<FileSource> FileSource::over(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return io_error(errno);
    return FileSource(fd, static_cast<uint64_t>(info.st_size));
}

Status FileSource::read(uint64_t offset, std::span<uint8_t> out) {
    if (!contains(offset, out.size())) return past_end();
    if (out.empty()) return ok();
    Window* window = tail_.holds(offset, out.size()) ? &tail_ : ahead_.holds(offset, out.size()) ? &ahead_ : nullptr;
    const uint64_t tail_start = size_ > tail_window ? size_ - tail_window : 0;
    const bool in_tail = offset >= tail_start;
    // Reads as large as the window go straight to the caller's bytes.
    if (!window && out.size() < (in_tail ? tail_window + 1 : ahead_next_)) {
        if (in_tail) {
            if (auto s = fill(tail_, tail_start, static_cast<size_t>(size_ - tail_start)); !s) return s;
            window = &tail_;
        } else {
            const size_t length = static_cast<size_t>(std::min<uint64_t>(ahead_next_, size_ - offset));
            if (auto s = fill(ahead_, offset, length); !s) return s;
            ahead_next_ = std::min(ahead_next_ * 2, largest_ahead_window);
            window = &ahead_;
        }
        if (!window->holds(offset, out.size())) return past_end();  // the file shrank under us
    }
    if (!window) return read_direct(offset, out);
    std::memcpy(out.data(), window->bytes.get() + (offset - window->offset), out.size());
    return ok();
}

Error FileSource::refused_read(int error_number) {
    if (read_error_ == 0) read_error_ = error_number;
    return io_error(error_number);
}

Status FileSource::fill(Window& window, uint64_t offset, size_t length) {
    window.length = 0;
    if (window.capacity < length) {
        window.bytes.reset(new uint8_t[length]);
        window.capacity = length;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd_, window.bytes.get() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return refused_read(errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    window.offset = offset;
    window.length = done;
    return ok();
}

Status FileSource::read_direct(uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t got = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return refused_read(errno);
        }
        if (got == 0) return past_end();  // the file shrank under us
        done += static_cast<size_t>(got);
    }
    return ok();
}

Status FileSource::write_all(uint64_t offset, ByteView bytes) {
    forget_windows();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        if (put == 0) return Error{ErrorKind::Io, "failed to write whole buffer"};
        done += static_cast<size_t>(put);
    }
    return ok();
}

// Moves `length` bytes from `from` to `to`, in chunks ordered so that no byte is
// overwritten before it has been copied.
Status FileSource::move_bytes(uint64_t from, uint64_t to, uint64_t length) {
    if (from == to || length == 0) return ok();
    constexpr uint64_t chunk_size = 1 << 20;
    ByteVec chunk(static_cast<size_t>(std::min(length, chunk_size)));
    uint64_t done = 0;
    while (done < length) {
        const uint64_t n = std::min(chunk_size, length - done);
        // Moving towards the end copies from the back, towards the start from the front.
        const uint64_t at = to > from ? length - done - n : done;
        std::span<uint8_t> part(chunk.data(), static_cast<size_t>(n));
        if (auto s = read(from + at, part); !s) return s;
        if (auto s = write_all(to + at, part); !s) return s;
        done += n;
    }
    return ok();
}

Status FileSource::set_size(uint64_t new_size) {
    forget_windows();
    while (ftruncate(fd_, static_cast<off_t>(new_size)) != 0) {
        if (errno != EINTR) return io_error(errno);
    }
    size_ = new_size;
    return ok();
}

Status FileSource::replace(uint64_t offset, uint64_t old_length, ByteView bytes) {
    if (!contains(offset, old_length)) return past_end();
    const uint64_t old_size = size_;
    const uint64_t tail_from = offset + old_length;
    const uint64_t tail_length = old_size - tail_from;
    const uint64_t new_size = old_size - old_length + bytes.size();

    if (new_size > old_size) {
        // Reserve the blocks first: a full disk or a file size limit fails here, before
        // any byte of the file has changed.
        int rc;
        do {
            rc = posix_fallocate(fd_, static_cast<off_t>(old_size), static_cast<off_t>(new_size - old_size));
        } while (rc == EINTR);
        if (rc == EOPNOTSUPP || rc == ENOSYS) {
            ByteVec zeros(static_cast<size_t>(std::min<uint64_t>(new_size - old_size, 1 << 20)));
            for (uint64_t at = old_size; at < new_size && rc != -1;) {
                const uint64_t n = std::min<uint64_t>(zeros.size(), new_size - at);
                if (!write_all(at, ByteView(zeros.data(), static_cast<size_t>(n)))) rc = -1;
                at += n;
            }
            rc = rc == -1 ? ENOSPC : 0;
        }
        if (rc != 0) {
            (void)set_size(old_size);
            size_ = old_size;
            return io_error(rc);
        }
        size_ = new_size;
        if (auto s = move_bytes(tail_from, offset + bytes.size(), tail_length); !s) return s;
        return write_all(offset, bytes);
    }
    if (auto s = write_all(offset, bytes); !s) return s;
    if (new_size == old_size) return ok();
    if (auto s = move_bytes(tail_from, offset + bytes.size(), tail_length); !s) return s;
    return set_size(new_size);
}

Status FileSource::overwrite(uint64_t offset, ByteView bytes) {
    if (!contains(offset, bytes.size())) return past_end();
    return write_all(offset, bytes);
}

}  // namespace melotag::engine
