#include "audio_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "field_mapping.h"
#include "file_lock.h"
#include "journal.h"
#include "posix_io.h"

namespace melotag {

struct AudioSource::OnDisk {
    std::optional<LockedFile> locked;  // a change: both handles, locked
    int read_only_fd = -1;             // a read: one handle
    struct stat opened {};             // a read: the file as it was when the parse began
    std::optional<engine::FileSource> parse, save;
    std::optional<StagedTarget> staged;  // over `save`, which it only reads

    OnDisk() = default;
    OnDisk(const OnDisk&) = delete;
    OnDisk& operator=(const OnDisk&) = delete;
    ~OnDisk() {
        if (read_only_fd >= 0) ::close(read_only_fd);
    }
};

namespace {

// A read that finds a journal of the file meets a change in place that is going on or
// never finished: it waits for the change's locks (under which an unfinished change is
// undone). A reader that may not write the file waits for the change to end, and refuses
// a file whose journal it cannot apply.
Status await_changes_in_place(const std::string& path, int fd, const LockedFile::Prefixes& prefixes) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !journal_present(path, info)) return engine::ok();
    auto locked = LockedFile::open(path, {prefixes.read, prefixes.read});
    if (locked) return engine::ok();
    wait_for_change_locks(fd);
    if (fstat(fd, &info) == 0 && journal_present(path, info)) return locked.error();
    return engine::ok();
}

}  // namespace

Result<AudioSource> AudioSource::open_file(const std::string& path, bool for_change,
                                           const LockedFile::Prefixes& prefixes) {
    AudioSource source;
    source.disk_ = std::make_unique<OnDisk>();
    OnDisk& disk = *source.disk_;
    int parse_fd = -1;
    // Both opens come before any parsing, so a file that cannot be written is refused untouched.
    if (for_change) {
        auto locked = LockedFile::open(path, prefixes);
        if (!locked) return locked.error();
        disk.locked.emplace(std::move(locked.value()));
        parse_fd = disk.locked->read_fd();
    } else {
        auto opened = open_regular(path, O_RDONLY);
        if (opened.fd < 0) return failure(prefixes.read + opened.cause);
        parse_fd = disk.read_only_fd = opened.fd;
        if (auto waited = await_changes_in_place(path, parse_fd, prefixes); !waited) return waited.error();
        if (fstat(parse_fd, &disk.opened) != 0) return failure(prefixes.read + engine::os_error_text(errno));
    }
    auto parse = engine::FileSource::over(parse_fd);
    if (!parse) return failure(prefixes.read + parse.error().text);
    disk.parse.emplace(std::move(parse.value()));
    if (for_change) {
        auto save = engine::FileSource::over(disk.locked->write_fd());
        if (!save) return failure(prefixes.change + save.error().text);
        disk.save.emplace(std::move(save.value()));
        disk.staged.emplace(*disk.save);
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
    : disk_(std::move(other.disk_)),
      bytes_(std::move(other.bytes_)),  // the heap block moves, so views into it stay valid
      parse_memory_(std::move(other.parse_memory_)),
      borrowed_(other.borrowed_) {
    // The save side edits the vector itself, which now lives here; nothing was edited yet.
    if (other.save_memory_) save_memory_.emplace(bytes_);
}

AudioSource::~AudioSource() = default;

AudioSource AudioSource::over(engine::ByteSource& borrowed) {
    AudioSource source;
    source.borrowed_ = &borrowed;
    return source;
}

engine::ByteSource& AudioSource::parse_side() {
    if (disk_) return *disk_->parse;
    if (borrowed_) return *borrowed_;
    return *parse_memory_;
}

engine::ByteTarget& AudioSource::save_side() {
    if (disk_) return *disk_->staged;
    return *save_memory_;
}

Status AudioSource::commit() {
    if (!disk_ || !disk_->staged) return engine::ok();
    return disk_->locked->put_in_place(*disk_->staged, *disk_->save);
}

ByteVec AudioSource::take_result() { return save_memory_ ? save_memory_->take() : ByteVec(); }

bool AudioSource::changed_while_read(const std::string& path) const {
    if (!disk_ || disk_->locked) return false;
    struct stat now {};
    if (fstat(disk_->read_only_fd, &now) != 0) return false;
    const struct stat& then = disk_->opened;
    return now.st_size != then.st_size || now.st_ctim.tv_sec != then.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != then.st_ctim.tv_nsec || journal_present(path, now);
}

int AudioSource::read_error() const {
    if (!disk_) return 0;
    if (disk_->parse && disk_->parse->read_error() != 0) return disk_->parse->read_error();
    return disk_->save ? disk_->save->read_error() : 0;
}

// A read the system refused is the failure, whatever the parse made of its absence: no
// property or tag is left out because its bytes could not be read.
Result<engine::ParsedFile> parse_source(AudioSource& source, const std::string& read_refused) {
    auto type = engine::detect_container(source.parse_side());
    if (int error = source.read_error(); error != 0) return failure(read_refused + engine::os_error_text(error));
    if (!type) return failure("Failed to guess file type");
    if (!type.value()) return failure("Failed to read audio file");
    auto parsed = engine::parse_container(source.parse_side(), *type.value());
    if (int error = source.read_error(); error != 0) return failure(read_refused + engine::os_error_text(error));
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

namespace {

Error prefixed(const std::string& prefix, const Error& error) { return failure(prefix + error.text); }

// Parses, edits and saves into the save side; the messages are the change's.
Status edit_and_save(AudioSource& source, const ParsedFileEdit& edit, const ChangeMessages& messages) {
    auto parsed = parse_source(source);
    if (!parsed) return prefixed(messages.failed, parsed.error());
    if (auto edited = edit(*parsed); !edited) return prefixed(messages.failed, edited.error());
    auto saved = save_parsed_file(*parsed, source);
    // The save reads the file's own bytes to move them: one it could not read fails it.
    if (int error = source.read_error(); error != 0)
        return prefixed(messages.failed + messages.save, failure(engine::os_error_text(error)));
    if (!saved) return prefixed(messages.failed + messages.save, saved.error());
    return engine::ok();
}

}  // namespace

Status change_file(const std::string& path, const ParsedFileEdit& edit, const ChangeMessages& messages) {
    auto source = AudioSource::open_file(path, true, messages.open);
    if (!source) return source.error();
    if (auto saved = edit_and_save(*source, edit, messages); !saved) return saved;
    if (auto put = source->commit(); !put) return prefixed(messages.put_in_place, put.error());
    return engine::ok();
}

Result<ByteVec> change_bytes(ByteVec bytes, const ParsedFileEdit& edit, const ChangeMessages& messages) {
    auto source = AudioSource::memory(std::move(bytes), true);
    if (auto saved = edit_and_save(source, edit, messages); !saved) return saved.error();
    return source.take_result();
}

}  // namespace melotag
