// The exported functions (the ten tag functions first, in their fixed order): each pairs its argument readers and result maker with the
// operation it runs on a worker.
#include <array>

#include "js_metadata.h"
#include "js_records.h"
#include "js_sources.h"
#include "js_stream_source.h"
#include "napi/call_bridge.h"
#include "napi/export_table.h"
#include "napi/values.h"
#include "operations.h"

namespace melotag {

namespace {

using napi::InputBuffer;
using napi::Outcome;

// Stands in for void as the value of a successful Outcome, so that operations without a result fit
// the same bridge as the others; none_value turns it into undefined.
struct Nothing {};

// Carries an operation's Result over to the bridge's Outcome: the value is moved out, or the
// error's text becomes an operation failure. The text is passed without a prefix, since the
// function's own prefix is given to call_entry in the table below.
template <class T>
Outcome<T> settled(Result<T>&& result) {
    if (!result) return napi::operation_failure(result.error().text);
    return std::move(result.value());
}

// The same for operations that report success or failure and have no value to hand on.
Outcome<Nothing> settled(Status&& status) {
    if (!status) return napi::operation_failure(status.error().text);
    return Nothing{};
}

// Argument readers.
Outcome<std::string> path_argument(napi_env env, napi_value value) { return napi::read_text(env, value); }
Outcome<InputBuffer> buffer_argument(napi_env env, napi_value value) { return InputBuffer::read(env, value); }
Outcome<ApiAudioTags> tags_argument(napi_env env, napi_value value) { return read_api_audio_tags(env, value); }

Outcome<ReadOptions> read_options_argument(napi_env env, napi_value value) { return read_read_options(env, value); }
Outcome<ApiChanges> changes_argument(napi_env env, napi_value value) { return read_changes(env, value); }
Outcome<WriteOptions> write_options_argument(napi_env env, napi_value value) { return read_write_options(env, value); }

// Result makers.
Outcome<napi_value> tags_value(napi_env env, TagRecord&& record) { return make_tags_object(env, std::move(record)); }
Outcome<napi_value> bytes_value(napi_env env, ByteVec&& bytes) { return napi::make_result_buffer(env, std::move(bytes)); }
// No cover image gives null in JavaScript, which keeps it apart from an empty Buffer.
Outcome<napi_value> optional_bytes_value(napi_env env, std::optional<ByteVec>&& bytes) {
    if (!bytes) return napi::make_null(env);
    return napi::make_result_buffer(env, std::move(*bytes));
}
Outcome<napi_value> metadata_value(napi_env env, MetadataRecord&& record) {
    return make_metadata_object(env, std::move(record));
}
Outcome<napi_value> none_value(napi_env env, Nothing&&) { return napi::make_undefined(env); }

// The operations as the bridge runs them: the caller's bytes are copied and the Buffer
// released before any work starts. An audio file that will be rewritten gets spare
// capacity for its tag to grow into, so the rewrite edits the copy in place; capacity
// never written costs no memory.
size_t growth_room(size_t image_bytes) { return (1 << 20) + 2 * image_bytes; }

// The run_ functions are what a worker runs. They take their arguments by value and get no
// napi_env, so whatever needs JavaScript has to be done by an argument reader before or by a
// result maker after.
Outcome<TagRecord> run_read_tags(std::string path) { return settled(read_tags(path)); }
// Reading does not grow the file, so the bytes are taken without spare room, unlike in the
// functions that rewrite.
Outcome<TagRecord> run_read_tags_from_buffer(InputBuffer audio) { return settled(read_tags_from_bytes(audio.take())); }
Outcome<Nothing> run_write_tags(std::string path, ApiAudioTags tags) {
    return settled(write_tags(path, owned_record(std::move(tags))));
}
Outcome<ByteVec> run_write_tags_to_buffer(InputBuffer audio, ApiAudioTags tags) {
    // The tags are turned into a record first because the image's size decides how much room the
    // audio copy gets. Without an image the room is 1,048,576 bytes; with one of 500,000 bytes it
    // is 1,048,576 + 1,000,000 = 2,048,576.
    TagRecord record = owned_record(std::move(tags));
    const size_t room = growth_room(record.image ? record.image->data.size() : 0);
    return settled(write_tags_to_bytes(audio.take(room), record));
}
Outcome<Nothing> run_clear_tags(std::string path) { return settled(clear_tags(path)); }
Outcome<ByteVec> run_clear_tags_to_buffer(InputBuffer audio) {
    return settled(clear_tags_to_bytes(audio.take(growth_room(0))));
}
Outcome<std::optional<ByteVec>> run_read_cover_image_from_buffer(InputBuffer audio) {
    return settled(read_cover_image_from_bytes(audio.take()));
}
Outcome<ByteVec> run_write_cover_image_to_buffer(InputBuffer audio, InputBuffer image) {
    // The image is taken and measured in statements of its own: in the call below, the order in
    // which `audio.take(room)` and `std::move(picture)` are evaluated is not fixed, so the size
    // must be known before.
    ByteVec picture = image.take();
    const size_t room = growth_room(picture.size());
    return settled(write_cover_image_to_bytes(audio.take(room), std::move(picture)));
}
Outcome<std::optional<ByteVec>> run_read_cover_image_from_file(std::string path) {
    return settled(read_cover_image_from_file(path));
}
Outcome<Nothing> run_write_cover_image_to_file(std::string path, InputBuffer image) {
    return settled(write_cover_image_to_file(path, image.take()));
}

Outcome<MetadataRecord> run_read_metadata(std::string path, ReadOptions options) {
    return settled(read_metadata(path, options));
}
Outcome<MetadataRecord> run_read_metadata_from_buffer(InputBuffer audio, ReadOptions options) {
    return settled(read_metadata_from_bytes(audio.take(), options));
}
Outcome<Nothing> run_write_metadata(std::string path, ApiChanges changes, WriteOptions options) {
    return settled(write_metadata(path, owned_changes(std::move(changes), options)));
}
Outcome<ByteVec> run_write_metadata_to_buffer(InputBuffer audio, ApiChanges changes, WriteOptions options) {
    ChangesRecord record = owned_changes(std::move(changes), options);
    // Sums the bytes of the plain pictures and of the chapters' pictures, as both end up in the
    // rewritten file. A cover of 300,000 bytes and two chapter pictures of 50,000 give 400,000, so
    // the room is 1,048,576 + 800,000 = 1,848,576 bytes.
    size_t pictures = 0;
    if (record.pictures)
        for (const auto& picture : *record.pictures) pictures += picture.data.size();
    if (record.chapters)
        for (const auto& chapter : *record.chapters) pictures += chapter.picture ? chapter.picture->data.size() : 0;
    return settled(write_metadata_to_bytes(audio.take(growth_room(pictures)), record));
}

// The fetcher is a local over this call's own `reads`, so the whole read has to finish, and its
// result be settled, before the function returns.
Outcome<TagRecord> run_read_tags_from_source(napi::SourceReads reads, FetchLimits limits) {
    JsFetcher fetcher(reads);
    return settled(read_tags_from_source(fetcher, reads.size(), limits));
}
// One options argument serves two parts: `limits` bounds what is fetched from the source, `read`
// chooses what the record holds.
Outcome<MetadataRecord> run_read_metadata_from_source(napi::SourceReads reads, SourceMetadataOptions options) {
    JsFetcher fetcher(reads);
    return settled(read_metadata_from_source(fetcher, reads.size(), options.limits, options.read));
}
Outcome<bool> run_recover_file(std::string path) { return settled(recover_file(path)); }
Outcome<napi_value> bool_value(napi_env env, bool&& flag) { return napi::make_bool(env, flag); }

using napi::call_entry;
using napi::source_call_entry;

// What each function's failures start with; running out of memory gives "{this}out of memory".
constexpr char read_failed[] = "Failed to read audio file: ";
// The prefixes are named arrays because call_entry takes its prefix as a template argument, which
// a string literal cannot be. They are shared across targets: this one also starts the failures of
// writeTags and writeMetadata, which work on a path, and clear_failed those of clearTagsToBuffer.
// Changing a text changes the messages of all the functions that use it.
constexpr char write_failed[] = "Failed to write audio to buffer: ";
constexpr char clear_failed[] = "Failed to write audio file: ";
constexpr char cover_write_failed[] = "Failed to write cover image to buffer: ";
constexpr char open_failed[] = "Failed to open file: ";

// Named because it is used twice: as the table's own entry and as the callback given to the stream
// function below.
constexpr napi_callback read_metadata_from_source_entry =
    source_call_entry<read_failed, run_read_metadata_from_source, metadata_value, read_source_metadata_options>;
// Written by hand, not made by call_entry, because it has to pass its own callback info on
// together with the source entry.
napi_value read_metadata_from_stream_entry(napi_env env, napi_callback_info info) {
    return read_metadata_from_stream(env, info, read_metadata_from_source_entry);
}

// A row holds the camelCase name, the snake_case name and the callback. The template arguments of
// call_entry are the failure prefix, the operation, the result maker and then one reader per
// JavaScript argument in call order. The readers must line up with the operation's parameters:
// writeTagsToBuffer reads a buffer, then tags, and run_write_tags_to_buffer takes them in that
// order.
constexpr auto entries = std::to_array<napi::ExportEntry>({
    {"readTags", "read_tags", call_entry<read_failed, run_read_tags, tags_value, path_argument>},
    {"readTagsFromBuffer", "read_tags_from_buffer", call_entry<read_failed, run_read_tags_from_buffer, tags_value, buffer_argument>},
    {"writeTags", "write_tags", call_entry<write_failed, run_write_tags, none_value, path_argument, tags_argument>},
    {"writeTagsToBuffer", "write_tags_to_buffer",
     call_entry<write_failed, run_write_tags_to_buffer, bytes_value, buffer_argument, tags_argument>},
    {"clearTags", "clear_tags", call_entry<clear_failed, run_clear_tags, none_value, path_argument>},
    {"clearTagsToBuffer", "clear_tags_to_buffer", call_entry<clear_failed, run_clear_tags_to_buffer, bytes_value, buffer_argument>},
    {"readCoverImageFromBuffer", "read_cover_image_from_buffer",
     call_entry<read_failed, run_read_cover_image_from_buffer, optional_bytes_value, buffer_argument>},
    {"writeCoverImageToBuffer", "write_cover_image_to_buffer",
     call_entry<cover_write_failed, run_write_cover_image_to_buffer, bytes_value, buffer_argument, buffer_argument>},
    {"readCoverImageFromFile", "read_cover_image_from_file",
     call_entry<read_failed, run_read_cover_image_from_file, optional_bytes_value, path_argument>},
    {"writeCoverImageToFile", "write_cover_image_to_file",
     call_entry<cover_write_failed, run_write_cover_image_to_file, none_value, path_argument, buffer_argument>},
    {"readMetadata", "read_metadata", call_entry<read_failed, run_read_metadata, metadata_value, path_argument, read_options_argument>},
    {"readMetadataFromBuffer", "read_metadata_from_buffer",
     call_entry<read_failed, run_read_metadata_from_buffer, metadata_value, buffer_argument, read_options_argument>},
    {"writeMetadata", "write_metadata",
     call_entry<write_failed, run_write_metadata, none_value, path_argument, changes_argument, write_options_argument>},
    {"writeMetadataToBuffer", "write_metadata_to_buffer",
     call_entry<write_failed, run_write_metadata_to_buffer, bytes_value, buffer_argument, changes_argument, write_options_argument>},
    {"readTagsFromSource", "read_tags_from_source",
     source_call_entry<read_failed, run_read_tags_from_source, tags_value, read_source_options>},
    {"readMetadataFromSource", "read_metadata_from_source", read_metadata_from_source_entry},
    {"readMetadataFromStream", "read_metadata_from_stream", read_metadata_from_stream_entry},
    {"recoverFile", "recover_file", call_entry<open_failed, run_recover_file, bool_value, path_argument>},
});

}  // namespace

}  // namespace melotag

namespace melotag::napi {

// The table is a constant with static storage, so the span stays valid for the life of the
// program.
std::span<const ExportEntry> export_table() { return melotag::entries; }

}  // namespace melotag::napi
