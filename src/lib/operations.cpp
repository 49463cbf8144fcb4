#include "operations.h"

#include "tag_fields.h"
#include "util/field_mapping.h"
#include "util/file_lock.h"

namespace melotag {

namespace {

Error prefixed(std::string prefix, const Error& error) { return failure(std::move(prefix) + error.text); }

TagRecord primary_record(engine::ParsedFile& parsed) {
    engine::Tag* tag = find_tag(parsed, primary_type_for(parsed.container));
    return tag ? build_record(std::move(*tag)) : TagRecord{};
}

Result<TagRecord> read_record(AudioSource& source) {
    auto parsed = parse_source(source);
    if (!parsed) return parsed.error();
    return primary_record(*parsed);
}

Result<MetadataRecord> read_metadata_record(AudioSource& source) {
    auto parsed = parse_source(source);
    if (!parsed) return parsed.error();
    MetadataRecord record;
    record.properties = properties_record(parsed->container, parsed->properties);
    for (const auto& tag : parsed->tags) record.tag_types.push_back(tag_type_name(tag));
    // Last: the record builder takes the cover's bytes out of the tag.
    record.tags = primary_record(*parsed);
    return record;
}

// Parses, applies the record to the primary tag (made when missing) and saves.
Status write_record(AudioSource& source, const TagRecord& record) {
    auto parsed = parse_source(source);
    if (!parsed) return parsed.error();
    const engine::TagType primary = primary_type_for(parsed->container);
    engine::Tag* tag = find_tag(*parsed, primary);
    if (!tag) {
        insert_tag(*parsed, engine::Tag(primary));
        tag = find_tag(*parsed, primary);
    }
    if (!tag) return failure("Failed to get primary tag after been added");
    apply_tags(record, *tag);
    if (auto saved = save_parsed_file(*parsed, source); !saved)
        return prefixed("Failed to write audio to buffer: ", saved.error());
    return engine::ok();
}

Status clear_primary(AudioSource& source) {
    auto parsed = parse_source(source);
    if (!parsed) return parsed.error();
    insert_tag(*parsed, engine::Tag(primary_type_for(parsed->container)));
    if (auto saved = save_parsed_file(*parsed, source); !saved)
        return prefixed("Failed to write audio file: ", saved.error());
    return engine::ok();
}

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
    auto source = AudioSource::open_file(path, false);
    if (!source) return source.error();
    return read_record(*source);
}

Result<TagRecord> read_tags_from_bytes(ByteVec bytes) {
    auto source = AudioSource::memory(std::move(bytes), false);
    return read_record(source);
}

Result<MetadataRecord> read_metadata(const std::string& path) {
    auto source = AudioSource::open_file(path, false);
    if (!source) return source.error();
    return read_metadata_record(*source);
}

Result<MetadataRecord> read_metadata_from_bytes(ByteVec bytes) {
    auto source = AudioSource::memory(std::move(bytes), false);
    return read_metadata_record(source);
}

Status write_tags(const std::string& path, const TagRecord& record) {
    // Locked before the open: a source opened while another save ran would hold the
    // file's old size.
    auto lock = FileChangeLock::acquire_path(path);
    auto source = AudioSource::open_file(path, true);
    if (!source) return source.error();
    return write_record(*source, record);
}

Result<ByteVec> write_tags_to_bytes(ByteVec bytes, const TagRecord& record) {
    auto source = AudioSource::memory(std::move(bytes), true);
    if (auto written = write_record(source, record); !written) return written.error();
    return source.take_result();
}

Status clear_tags(const std::string& path) {
    // Locked before the open: a source opened while another save ran would hold the
    // file's old size.
    auto lock = FileChangeLock::acquire_path(path);
    auto source = AudioSource::open_file(path, true);
    if (!source) return source.error();
    return clear_primary(*source);
}

Result<ByteVec> clear_tags_to_bytes(ByteVec bytes) {
    auto source = AudioSource::memory(std::move(bytes), true);
    if (auto cleared = clear_primary(source); !cleared) return cleared.error();
    return source.take_result();
}

Result<std::optional<ByteVec>> read_cover_image_from_bytes(ByteVec bytes) {
    auto record = read_tags_from_bytes(std::move(bytes));
    if (!record) return record.error();
    return cover_of(std::move(record.value()));
}

Result<std::optional<ByteVec>> read_cover_image_from_file(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return bytes.error();
    return read_cover_image_from_bytes(std::move(bytes.value()));
}

Result<ByteVec> write_cover_image_to_bytes(ByteVec audio, ByteVec image) {
    auto written = write_tags_to_bytes(std::move(audio), cover_record(std::move(image)));
    if (!written) return prefixed("Failed to write cover image to buffer: ", written.error());
    return written;
}

Status write_cover_image_to_file(const std::string& path, ByteVec image) {
    // Held from the read to the rename, so another change to the file is not lost between.
    auto lock = FileChangeLock::acquire_path(path);
    auto bytes = read_whole_file(path);
    if (!bytes) return bytes.error();
    auto written = write_cover_image_to_bytes(std::move(bytes.value()), std::move(image));
    if (!written) return written.error();
    return write_whole_file(path, *written);
}

}  // namespace melotag
