#include "audio_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "field_mapping.h"
#include "posix_io.h"

namespace melotag {

namespace {

constexpr const char* nul_in_path = "file name contained an unexpected NUL byte";

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<AudioSource> AudioSource::open_file(const std::string& path, bool for_change) {
    const std::string prefix = "Failed to open file: ";
    if (has_nul(path)) return failure(prefix + nul_in_path);
    AudioSource source;
    source.parse_fd_ = open_retrying(path.c_str(), O_RDONLY);
    if (source.parse_fd_ < 0) return failure(prefix + engine::os_error_text(errno));
    // Both opens come before any parsing, so a file that cannot be written is refused untouched.
    if (for_change) {
        source.save_fd_ = open_retrying(path.c_str(), O_RDWR);
        if (source.save_fd_ < 0) return failure(prefix + engine::os_error_text(errno));
    }
    auto parse = engine::FileSource::over(source.parse_fd_);
    if (!parse) return failure(prefix + parse.error().text);
    source.parse_file_.emplace(std::move(parse.value()));
    if (for_change) {
        auto save = engine::FileSource::over(source.save_fd_);
        if (!save) return failure(prefix + save.error().text);
        source.save_file_.emplace(std::move(save.value()));
    }
    return source;
}

AudioSource AudioSource::memory(ByteVec bytes, bool for_change) {
    AudioSource source;
    source.bytes_ = std::move(bytes);
    source.parse_memory_.emplace(engine::ByteView(source.bytes_));
    // The save side edits the same private bytes in place; parsing is over by then, and
    // the parse side is never read again.
    if (for_change) source.save_memory_.emplace(source.bytes_);
    return source;
}

AudioSource::AudioSource(AudioSource&& other) noexcept
    : parse_fd_(std::exchange(other.parse_fd_, -1)),
      save_fd_(std::exchange(other.save_fd_, -1)),
      parse_file_(std::move(other.parse_file_)),
      save_file_(std::move(other.save_file_)),
      bytes_(std::move(other.bytes_)),  // the heap block moves, so views into it stay valid
      parse_memory_(std::move(other.parse_memory_)) {
    // The save side edits the vector itself, which now lives here; nothing was edited yet.
    if (other.save_memory_) save_memory_.emplace(bytes_);
}

AudioSource::~AudioSource() {
    close_quietly(parse_fd_);
    close_quietly(save_fd_);
}

engine::ByteSource& AudioSource::parse_side() {
    if (parse_file_) return *parse_file_;
    return *parse_memory_;
}

engine::ByteTarget& AudioSource::save_side() {
    if (save_file_) return *save_file_;
    return *save_memory_;
}

ByteVec AudioSource::take_result() { return save_memory_ ? save_memory_->take() : ByteVec(); }

Result<engine::ParsedFile> parse_source(AudioSource& source) {
    auto type = engine::detect_container(source.parse_side());
    if (!type) return failure("Failed to guess file type");
    if (!type.value()) return failure("Failed to read audio file");
    auto parsed = engine::parse_container(source.parse_side(), *type.value());
    if (!parsed) return failure("Failed to read audio file");
    return parsed;
}

engine::Tag* find_tag(engine::ParsedFile& file, engine::TagType type) {
    for (auto& tag : file.tags)
        if (tag.type == type) return &tag;
    return nullptr;
}

void insert_tag(engine::ParsedFile& file, engine::Tag tag) {
    if (!type_is_held(file.container, tag.type)) return;
    for (auto it = file.tags.begin(); it != file.tags.end(); ++it) {
        if (it->type == tag.type) {
            file.tags.erase(it);
            break;
        }
    }
    tag.modified = true;
    file.tags.push_back(std::move(tag));
}

Status save_parsed_file(engine::ParsedFile& file, AudioSource& source) {
    engine::ByteTarget& target = source.save_side();
    for (const auto& tag : file.tags) {
        // Untouched tags keep their bytes exactly: only changed ones are written.
        if (!tag.modified) continue;
        auto type = engine::detect_container(target);
        if (!type) return type.error();
        if (!type.value()) return failure("No format could be determined from the provided file");
        if (!type_is_held(*type.value(), tag.type))
            return failure("Attempted to write a tag to a format that does not support it");
        if (auto written = engine::write_container_tag(target, *type.value(), tag); !written) return written;
    }
    return engine::ok();
}

}  // namespace melotag
