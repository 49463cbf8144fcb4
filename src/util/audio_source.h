// One audio file opened for one operation: a path (a read-only parse handle, plus, for a
// change, a locked read-write handle whose saves are staged and put in place safely) or
// private bytes; detection, parsing and saving.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/container.h"
#include "engine/core/stream.h"
#include "safe_save.h"

namespace melotag {

using engine::ByteVec;
using engine::Error;
using engine::Result;
using engine::Status;

// A failure of an operation: its message is the whole text the caller sees.
inline Error failure(std::string message) { return {engine::ErrorKind::Parse, std::move(message)}; }

class AudioSource {
public:
    static Result<AudioSource> open_file(const std::string& path, bool for_change,
                                         const LockedFile::Prefixes& prefixes = {});
    static AudioSource memory(ByteVec bytes, bool for_change);
    // A read through a source the caller keeps (a Blob read by slices, say).
    static AudioSource over(engine::ByteSource& source);
    AudioSource(AudioSource&& other) noexcept;
    AudioSource& operator=(AudioSource&&) = delete;
    ~AudioSource();

    engine::ByteSource& parse_side();
    engine::ByteTarget& save_side();
    // Puts what was saved into the save side in place: for a file, the old content stays
    // until the new one is complete (safe_save.h); nothing to do for bytes.
    Status commit();
    // The save side's final bytes (memory sources).
    ByteVec take_result();
    // The first error the system gave a read of the file, 0 while none did (bytes: always 0).
    int read_error() const;
    // Whether a file opened for reading changed since it was opened (a change in place
    // met the read), so that what was read may mix old bytes and new.
    bool changed_while_read(const std::string& path) const;

private:
    struct OnDisk;
    AudioSource() = default;
    std::unique_ptr<OnDisk> disk_;
    ByteVec bytes_;
    std::optional<engine::MemorySource> parse_memory_, save_memory_;
    engine::ByteSource* borrowed_ = nullptr;
};

// Detects and parses; `read_refused` starts the failure of a read the system refused.
Result<engine::ParsedFile> parse_source(AudioSource& source,
                                        const std::string& read_refused = "Failed to read audio file: ");
engine::Tag* find_tag(engine::ParsedFile& file, engine::TagType type);
void insert_tag(engine::ParsedFile& file, engine::Tag tag);
// Writes every changed tag in list order into the save side; the failure text is the
// engine's. A file source changes on disk only at commit().
Status save_parsed_file(engine::ParsedFile& file, AudioSource& source);

// Opens `path` for reading and runs `read` over it; a read that a change in place met
// is made again once the change is over, so that it gives the old file or the new one.
template <class T, class Read>
Result<T> read_file(const std::string& path, const LockedFile::Prefixes& prefixes, Read&& read) {
    constexpr int attempts = 8;
    for (int attempt = 1;; ++attempt) {
        auto source = AudioSource::open_file(path, false, prefixes);
        if (!source) return source.error();
        Result<T> result = read(*source);
        if (attempt == attempts || !source->changed_while_read(path)) return result;
    }
}

// The prefixes of a change's failure messages.
struct ChangeMessages {
    LockedFile::Prefixes open;  // opening the file
    std::string failed;         // before a failure of the parse, the edit or the save
    std::string save;           // after `failed`, before the engine's failure to save
    std::string put_in_place;   // alone before a failure to put the new file content in place
};
using ParsedFileEdit = std::function<Status(engine::ParsedFile&)>;

// The road of every change of a file on disk: opens `path` under the change locks,
// parses it, lets `edit` change the parsed file, saves the changed tags and puts the new
// content in place. At every moment of a crash or a failure, the path names the old file
// or the new one.
Status change_file(const std::string& path, const ParsedFileEdit& edit, const ChangeMessages& messages);
// The same change on private bytes: the rewritten bytes.
Result<ByteVec> change_bytes(ByteVec bytes, const ParsedFileEdit& edit, const ChangeMessages& messages);


}  // namespace melotag
