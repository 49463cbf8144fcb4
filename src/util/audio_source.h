// One audio file opened for one operation: a path (a read-only parse handle, plus a
// read-write save handle for changes) or private bytes; detection, parsing and saving.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/container.h"
#include "engine/stream.h"

namespace melotag {

using engine::ByteVec;
using engine::Error;
using engine::Result;
using engine::Status;

// A failure of an operation: its message is the whole text the caller sees.
inline Error failure(std::string message) { return {engine::ErrorKind::Parse, std::move(message)}; }

class AudioSource {
public:
    static Result<AudioSource> open_file(const std::string& path, bool for_change);
    static AudioSource memory(ByteVec bytes, bool for_change);
    AudioSource(AudioSource&& other) noexcept;
    AudioSource& operator=(AudioSource&&) = delete;
    ~AudioSource();

    engine::ByteSource& parse_side();
    engine::ByteTarget& save_side();
    // The save side's final bytes (memory sources).
    ByteVec take_result();
    // The save handle's file descriptor, or -1 (memory sources).
    int save_descriptor() const { return save_fd_; }

private:
    AudioSource() = default;
    int parse_fd_ = -1;
    int save_fd_ = -1;
    std::optional<engine::FileSource> parse_file_, save_file_;
    ByteVec bytes_;
    std::optional<engine::MemorySource> parse_memory_, save_memory_;
};

Result<engine::ParsedFile> parse_source(AudioSource& source);
engine::Tag* find_tag(engine::ParsedFile& file, engine::TagType type);
void insert_tag(engine::ParsedFile& file, engine::Tag tag);
// Writes every changed tag in list order; the failure text is the engine's.
Status save_parsed_file(engine::ParsedFile& file, AudioSource& source);

Result<ByteVec> read_whole_file(const std::string& path);
Status write_whole_file(const std::string& path, const ByteVec& bytes);

}  // namespace melotag
