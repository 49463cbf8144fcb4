// Container types, the parsed form of a file, and the one table through which the
// engine reaches each container family's parser and tag writer.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "stream.h"
#include "tag.h"

namespace melotag::engine {

enum class ContainerType : uint8_t {
    Aac, Aiff, Ape, Flac, Mpeg, Mp4, Musepack, Opus, Vorbis, Speex, Wav, WavPack,
};

struct AudioProperties {
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint64_t duration_ms = 0;
};

struct ParsedFile {
    ContainerType container = ContainerType::Mpeg;
    AudioProperties properties;
    std::vector<Tag> tags;  // in the order they stand in the file
};

// "Mpeg", "Mp4", ...: prefixes the engine's write failures tied to one container type.
std::string_view short_name(ContainerType type);

// Detection from content alone. An I/O failure is an error; no known type gives nullopt.
Result<std::optional<ContainerType>> detect_container(ByteSource& source);

// Parses a source whose type was detected.
Result<ParsedFile> parse_container(ByteSource& source, ContainerType type);

// Writes one tag into the target in its format, keeping the audio and every other tag.
// A tag with neither items nor pictures takes that tag out of the file.
Status write_container_tag(ByteTarget& target, ContainerType type, const Tag& tag);

// Each family's entry points, one pair per source file.
Result<ParsedFile> parse_mpeg(ByteSource&, ContainerType);      // MPEG audio, AAC
Status write_mpeg_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_flac(ByteSource&, ContainerType);
Status write_flac_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_ogg(ByteSource&, ContainerType);       // Vorbis, Opus, Speex
Status write_ogg_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_mp4(ByteSource&, ContainerType);
Status write_mp4_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_ape_family(ByteSource&, ContainerType);  // Monkey's Audio, Musepack, WavPack
Status write_ape_family_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_iff(ByteSource&, ContainerType);       // WAV, AIFF
Status write_iff_tag(ByteTarget&, ContainerType, const Tag&);

}  // namespace melotag::engine
