#include "operations.h"

#include "chapters.h"
#include "metadata_fields.h"
#include "tag_fields.h"
#include "util/field_mapping.h"

namespace melotag {

namespace {

TagRecord primary_record(engine::ParsedFile& parsed) {
    engine::Tag* tag = find_tag(parsed, primary_type_for(parsed.container));
    return tag ? build_record(std::move(*tag)) : TagRecord{};
}

Result<TagRecord> read_record(AudioSource& source, const std::string& read_refused = "Failed to read audio file: ") {
    auto parsed = parse_source(source, read_refused);
    if (!parsed) return parsed.error();
    return primary_record(*parsed);
}

Result<MetadataRecord> read_metadata_record(AudioSource& source, const ReadOptions& options) {
    auto parsed = parse_source(source);
    if (!parsed) return parsed.error();
    MetadataRecord record;
    record.properties = properties_record(parsed->container, parsed->properties);
    for (const auto& tag : parsed->tags) record.tag_types.push_back(tag_type_name(tag));
    record.with_full = options.full;
    if (options.full) {
        const engine::TagType primary = primary_type_for(parsed->container);
        if (const engine::Tag* tag = find_tag(*parsed, primary)) record.full = read_metadata_fields(*tag, options.picture_bytes);
        record.full.picture_bytes = options.picture_bytes;
        // The other tags fill what the primary tag lacks, in the order a write seeds from.
        for (engine::TagType type : held_types(parsed->container))
            if (const engine::Tag* other = type != primary ? find_tag(*parsed, type) : nullptr) add_fields_from(record.full, *other);
        for (const auto& tag : parsed->tags) {
            if (tag.type == primary) continue;
            MetadataFields items;
            read_tag_items(items, tag, options.picture_bytes);
            record.other_tags.push_back({tag_type_name(tag), std::move(items.native), std::move(items.pictures)});
        }
        if (auto chapters = file_chapters(*parsed)) {
            record.chapter_format = std::string(chapter_format_name(chapters->format));
            record.chapters = chapter_records(*chapters, options.picture_bytes);
        }
    }
    // Last: the record builder takes the cover's bytes out of the tag.
    record.tags = primary_record(*parsed);
    return record;
}

// The primary tag, made when missing. A new primary tag starts with what the file's other
// tags hold, so that players that prefer it still show the title and artist they showed
// before. The most preferred tag is applied last and wins field by field.
engine::Tag* primary_tag(engine::ParsedFile& parsed) {
    const engine::TagType primary = primary_type_for(parsed.container);
    if (engine::Tag* tag = find_tag(parsed, primary)) return tag;
    std::vector<TagRecord> others;
    for (engine::TagType type : held_types(parsed.container))
        if (const engine::Tag* other = type != primary ? find_tag(parsed, type) : nullptr) others.push_back(build_record(*other));
    insert_tag(parsed, engine::Tag(primary));
    engine::Tag* tag = find_tag(parsed, primary);
    if (tag)
        for (auto other = others.rbegin(); other != others.rend(); ++other) apply_tags(*other, *tag);
    return tag;
}

// Applies the record to the primary tag.
ParsedFileEdit apply_record(const TagRecord& record) {
    return [&record](engine::ParsedFile& parsed) -> Status {
        engine::Tag* tag = primary_tag(parsed);
        if (!tag) return failure("Failed to get primary tag after been added");
        apply_tags(record, *tag);
        return engine::ok();
    };
}

ParsedFileEdit apply_changes(const ChangesRecord& changes) {
    return [&changes](engine::ParsedFile& parsed) -> Status {
        engine::Tag* tag = primary_tag(parsed);
        if (!tag) return failure("Failed to get primary tag after been added");
        if (auto applied = apply_metadata_changes(changes, *tag); !applied) return applied;
        return apply_chapter_changes(changes, parsed, *tag);
    };
}

Status empty_primary(engine::ParsedFile& parsed) {
    insert_tag(parsed, engine::Tag(primary_type_for(parsed.container)));
    return engine::ok();
}

const ChangeMessages tag_write{{}, "", "Failed to write audio to buffer: ", "Failed to write audio to buffer: "};
const ChangeMessages tag_clear{{}, "", "Failed to write audio file: ", "Failed to write audio file: "};
// The cover writers say "buffer" whatever the target; the path form reads and writes
// the file under its own prefixes.
const ChangeMessages cover_write{{"Failed to read file: ", "Failed to write file: "},
                                 "Failed to write cover image to buffer: ",
                                 "Failed to write audio to buffer: ",
                                 "Failed to write file: "};

TagRecord cover_record(ByteVec image) {
    TagRecord record;
    record.image = ImageRecord{std::move(image), std::nullopt, std::nullopt};
    return record;
}

std::optional<ByteVec> cover_of(TagRecord&& record) {
    if (!record.image) return std::nullopt;
    return std::move(record.image->data);
}

}  // namespace

Result<TagRecord> read_tags(const std::string& path) {
    return read_file<TagRecord>(path, {}, [](AudioSource& source) { return read_record(source); });
}

Result<TagRecord> read_tags_from_bytes(ByteVec bytes) {
    auto source = AudioSource::memory(std::move(bytes), false);
    return read_record(source);
}

Result<MetadataRecord> read_metadata(const std::string& path, const ReadOptions& options) {
    return read_file<MetadataRecord>(path, {},
                                     [&](AudioSource& source) { return read_metadata_record(source, options); });
}

Result<MetadataRecord> read_metadata_from_bytes(ByteVec bytes, const ReadOptions& options) {
    auto source = AudioSource::memory(std::move(bytes), false);
    return read_metadata_record(source, options);
}

Result<TagRecord> read_tags_through(engine::ByteSource& source) {
    auto audio = AudioSource::over(source);
    return read_record(audio);
}

Result<std::optional<ByteVec>> read_cover_image_through(engine::ByteSource& source) {
    auto record = read_tags_through(source);
    if (!record) return record.error();
    return cover_of(std::move(record.value()));
}

Result<MetadataRecord> read_metadata_through(engine::ByteSource& source, const ReadOptions& options) {
    auto audio = AudioSource::over(source);
    return read_metadata_record(audio, options);
}

namespace {

// A failure of the caller's source is what went wrong, whatever the parse made of the
// bytes it did not get: nothing is left out because it could not be read.
template <class T>
Result<T> or_source_failure(Result<T>&& result, const FetchedSource& source) {
    if (source.failure()) return failure(*source.failure());
    return std::move(result);
}

}  // namespace

Result<TagRecord> read_tags_from_source(ByteFetcher& fetcher, uint64_t size, const FetchLimits& limits) {
    FetchedSource source(fetcher, size, limits);
    auto audio = AudioSource::over(source);
    return or_source_failure(read_record(audio), source);
}

Result<MetadataRecord> read_metadata_from_source(ByteFetcher& fetcher, uint64_t size, const FetchLimits& limits,
                                                 const ReadOptions& options) {
    FetchedSource source(fetcher, size, limits);
    auto audio = AudioSource::over(source);
    return or_source_failure(read_metadata_record(audio, options), source);
}

Status write_metadata(const std::string& path, const ChangesRecord& changes) {
    return change_file(path, apply_changes(changes), tag_write);
}

Result<ByteVec> write_metadata_to_bytes(ByteVec bytes, const ChangesRecord& changes) {
    return change_bytes(std::move(bytes), apply_changes(changes), tag_write);
}

Status write_tags(const std::string& path, const TagRecord& record) {
    return change_file(path, apply_record(record), tag_write);
}

Result<ByteVec> write_tags_to_bytes(ByteVec bytes, const TagRecord& record) {
    return change_bytes(std::move(bytes), apply_record(record), tag_write);
}

Status clear_tags(const std::string& path) { return change_file(path, empty_primary, tag_clear); }

Result<ByteVec> clear_tags_to_bytes(ByteVec bytes) { return change_bytes(std::move(bytes), empty_primary, tag_clear); }

Result<std::optional<ByteVec>> read_cover_image_from_bytes(ByteVec bytes) {
    auto record = read_tags_from_bytes(std::move(bytes));
    if (!record) return record.error();
    return cover_of(std::move(record.value()));
}

Result<std::optional<ByteVec>> read_cover_image_from_file(const std::string& path) {
    // Read as readTags reads: the regions where tags live, not the whole file.
    const std::string prefix = "Failed to read file: ";
    auto record = read_file<TagRecord>(path, {prefix, prefix},
                                       [&](AudioSource& source) { return read_record(source, prefix); });
    if (!record) return record.error();
    return cover_of(std::move(record.value()));
}

Result<bool> recover_file(const std::string& path) {
    auto locked = LockedFile::open(path, {});
    if (!locked) return locked.error();
    return locked->recovered();
}

Result<ByteVec> write_cover_image_to_bytes(ByteVec audio, ByteVec image) {
    const TagRecord record = cover_record(std::move(image));
    return change_bytes(std::move(audio), apply_record(record), cover_write);
}

Status write_cover_image_to_file(const std::string& path, ByteVec image) {
    const TagRecord record = cover_record(std::move(image));
    return change_file(path, apply_record(record), cover_write);
}

}  // namespace melotag
