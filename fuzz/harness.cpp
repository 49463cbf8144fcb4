// One libFuzzer entry point for every container: the input goes through detection and
// parsing, then through each byte-level operation the add-on offers. Any crash, leak,
// sanitizer report, hang or oversized allocation is a finding; failures returned as
// values are not.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/core/container.h"
#include "lib/operations.h"
#include "lib/tag_fields.h"
#include "util/field_mapping.h"
#include "util/field_table.h"

using namespace melotag;

namespace {

// A 1x1 PNG: small, and recognised by the picture type sniffing.
const uint8_t png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
    0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x01, 0x54, 0xa2, 0x4f, 0x5d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82,
};

TagRecord full_record() {
    TagRecord record;
    record.title = "Fuzzed title \xc3\xa9";
    record.artists = std::vector<std::string>{"First artist", "Second artist"};
    record.album = "Album";
    record.year = 1999;
    record.genre = "Genre";
    record.track = ApiPosition{3, 12};
    record.album_artists = std::vector<std::string>{"Album artist"};
    record.comment = "A comment";
    record.disc = ApiPosition{1, 2};
    record.image = ImageRecord{ByteVec(std::begin(png), std::end(png)), std::string("image/png"), std::string("cover")};
    return record;
}

// A value for every field of the table, two pictures and native items of each kind.
ChangesRecord full_changes(uint8_t id3v2_version, engine::TagType type) {
    ChangesRecord changes;
    changes.id3v2_version = id3v2_version;
    for (size_t i = 0; i < field_table().size(); ++i) {
        FieldValue value;
        value.text = "2001-02-03 fuzz \xc3\xa9";
        value.texts = {"one, two", "three"};
        value.number = uint32_t(i);
        value.pair = ApiPosition{uint32_t(i), 99};
        value.flag = true;
        // Every third field removed instead, so removal runs over what the file holds.
        changes.fields.push_back({i, i % 3 == 2 ? std::nullopt : std::optional(value)});
    }
    changes.pictures.emplace();
    changes.pictures->push_back({4, "", "back", ByteVec(std::begin(png), std::end(png)), sizeof png, 0, 0});
    changes.pictures->push_back({8, "image/gif", "", ByteVec{'G', 'I', 'F'}, 3, 0, 0});
    // Native keys as each format spells them: a key another format uses fails the write.
    using K = std::vector<const char*>;
    const K keys = type == engine::TagType::Id3v2 ? K{"TXXX:MOOD", "PRIV:owner", "WXXX:shop", "COMM:note", "TCOM",
                                                       "UFID:http://musicbrainz.org", "TRCK", "USLT:words"}
                   : type == engine::TagType::Mp4Ilst ? K{"----:com.apple.iTunes:MOOD", "\xC2\xA9wrt", "trkn", "tmpo"}
                                                      : K{"MOOD", "Track", "TRACKNUMBER", "Cover Art (Back)"};
    for (const char* key : keys) changes.native.push_back({key, std::string("3/4"), std::nullopt});
    changes.native.push_back({keys[0], std::nullopt, ByteVec{0, 1, 2}});
    changes.native.push_back({keys[1], std::nullopt, std::nullopt});
    // Chapters with what the format holds: ID3v2 takes every part, Vorbis titles and URLs,
    // MP4 and Matroska titles alone.
    changes.chapters.emplace();
    const bool id3 = type == engine::TagType::Id3v2;
    const bool urls = type != engine::TagType::Mp4Ilst && type != engine::TagType::Matroska;
    for (size_t i = 0; i < 3; ++i) {
        ChapterRecord chapter;
        chapter.start = double(i) * 1.5;
        chapter.title = "Chapter \xc3\xa9 " + std::to_string(i);
        if (i == 0 && urls) chapter.url = "https://example.org/fuzz";
        if (id3) {
            chapter.end = chapter.start + 1.5;
            chapter.subtitle = "sub";
            chapter.hidden = i == 2;
            if (i == 1) chapter.picture = PictureRecord{3, "", "art", ByteVec(std::begin(png), std::end(png)), sizeof png, 0, 0};
        }
        changes.chapters->push_back(std::move(chapter));
    }
    return changes;
}

// No single allocation may exceed four times the input, plus a fixed allowance for the
// record, the padding a writer adds and the containers' small fixed structures. The
// array of a tag's items is the one thing that grows by more than the bytes it holds:
// every value costs a whole Item, and two input bytes (a value and its separator) can
// make one, so each input byte is allowed the size of an Item besides.
constexpr size_t fixed_allowance = 64 * 1024;
size_t limit_for(size_t input_size) { return 4 * input_size + fixed_allowance + input_size * sizeof(engine::Item); }
std::atomic<size_t> allocation_limit{0};  // 0 outside an input: libFuzzer's own work is free
std::atomic<bool> reporting{false};

void on_malloc(const volatile void*, size_t size) {
    const size_t limit = allocation_limit.load(std::memory_order_relaxed);
    if (limit == 0 || size <= limit || reporting.exchange(true)) return;
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "==melotag-fuzz== allocation of %zu bytes exceeds the limit of %zu for this input\n",
                                size, limit);
    if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
    __sanitizer_print_stack_trace();
    std::abort();
}

void on_free(const volatile void*) {}

// The input as a caller's source: whole reads, or (`shorts`) reads that stop short at
// random, as a network might give them; small widening so that a parse makes many reads.
struct InputFetcher : ByteFetcher {
    const ByteVec& input;
    uint64_t state;
    bool shorts;
    InputFetcher(const ByteVec& bytes, bool short_reads) : input(bytes), state(bytes.size() * 0x9E3779B97F4A7C15u + 1), shorts(short_reads) {}
    engine::Result<ByteVec> fetch(uint64_t offset, uint64_t length) override {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        uint64_t end = std::min<uint64_t>(input.size(), offset + length);
        if (shorts && state % 3 == 0 && end > offset) end = offset + state / 3 % (end - offset);
        if (offset >= end) return ByteVec();
        return ByteVec(input.begin() + offset, input.begin() + end);
    }
};

// The same metadata, or the same failure, as when the bytes are in memory; short reads
// fail cleanly with what the source did.
void read_through_sources(const ByteVec& input) {
    const FetchLimits limits{64, std::nullopt};
    InputFetcher whole(input, false);
    auto fetched = read_metadata_from_source(whole, input.size(), limits);
    auto in_memory = read_metadata_from_bytes(input);
    if (bool(fetched) != bool(in_memory) ||
        (fetched && fetched->properties.duration != in_memory->properties.duration) ||
        (!fetched && fetched.error().text != in_memory.error().text)) {
        std::fprintf(stderr, "==melotag-fuzz== a fetched source reads otherwise than memory: %s / %s\n",
                     fetched ? "read" : fetched.error().text.c_str(), in_memory ? "read" : in_memory.error().text.c_str());
        std::abort();
    }
    InputFetcher shorted(input, true);
    auto cut = read_tags_from_source(shorted, input.size(), limits);
    if (!cut && cut.error().text.rfind("Failed to read source: short read at ", 0) != 0 && in_memory) {
        std::fprintf(stderr, "==melotag-fuzz== short reads fail otherwise: %s\n", cut.error().text.c_str());
        std::abort();
    }
}

std::optional<engine::ContainerType> detected(const ByteVec& bytes) {
    engine::MemorySource source(bytes);
    auto type = engine::detect_container(source);
    return type ? type.value() : std::nullopt;
}

void exercise(const ByteVec& input) {
    // The engine directly: detection, parsing and the record of every tag found.
    engine::MemorySource source(input);
    auto type = engine::detect_container(source);
    if (type && type.value()) {
        auto parsed = engine::parse_container(source, *type.value());
        if (parsed)
            for (const auto& tag : parsed->tags) (void)build_record(tag);
    }

    // The operations, each on its own copy as the add-on gives them.
    (void)read_tags_from_bytes(input);
    read_through_sources(input);
    if (auto metadata = read_metadata_from_bytes(input)) {
        // A duration is a real length: never NaN, infinite or negative. (A header may
        // claim any length it can code; that is what the file says.)
        const auto& duration = metadata->properties.duration;
        if (duration && !(*duration >= 0 && std::isfinite(*duration))) {
            std::fprintf(stderr, "==melotag-fuzz== a duration that is no length: %g\n", *duration);
            std::abort();
        }
    }
    static const TagRecord record = full_record();
    if (auto written = write_tags_to_bytes(input, record)) {
        // What was written must read back. Detection sniffs content, so junk around a
        // rewritten tag can make the result another type; only a same-type result counts.
        auto reread = read_tags_from_bytes(*written);
        const bool same_type = detected(*written) == detected(input);
        if (same_type && !reread) {
            std::fprintf(stderr, "==melotag-fuzz== a written file does not read back: %s\n",
                         reread.error().text.c_str());
            std::abort();
        }
        (void)clear_tags_to_bytes(std::move(written.value()));
    }
    (void)clear_tags_to_bytes(input);
    // The full record: every field, pictures and native items, as ID3v2.4 and 2.3; what
    // was written reads back, fields and all.
    using engine::TagType;
    static const ChangesRecord id3[] = {full_changes(4, TagType::Id3v2), full_changes(3, TagType::Id3v2)};
    static const ChangesRecord mp4[] = {full_changes(4, TagType::Mp4Ilst)};
    static const ChangesRecord other[] = {full_changes(4, TagType::VorbisComment)};
    const auto container = detected(input);
    const TagType primary = container ? primary_type_for(*container) : TagType::Id3v2;
    using Changes = std::span<const ChangesRecord>;
    const Changes changes = primary == TagType::Id3v2 ? Changes(id3) : primary == TagType::Mp4Ilst ? Changes(mp4) : Changes(other);
    for (const auto& change : changes) {
        if (auto written = write_metadata_to_bytes(input, change)) {
            auto reread = read_metadata_from_bytes(*written, ReadOptions{false});
            if (detected(*written) == detected(input) && !reread) {
                std::fprintf(stderr, "==melotag-fuzz== a file written with the full record does not read back: %s\n",
                             reread.error().text.c_str());
                std::abort();
            }
        }
    }
    // Every chapter the file holds removed, alone.
    static const ChangesRecord no_chapters = [] {
        ChangesRecord removal;
        removal.chapters.emplace();
        return removal;
    }();
    (void)write_metadata_to_bytes(input, no_chapters);
    (void)write_cover_image_to_bytes(input, ByteVec(std::begin(png), std::end(png)));
    (void)read_cover_image_from_bytes(input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteVec input(data, data + size);
    allocation_limit.store(limit_for(size), std::memory_order_relaxed);
    exercise(input);
    allocation_limit.store(0, std::memory_order_relaxed);
    return 0;
}
