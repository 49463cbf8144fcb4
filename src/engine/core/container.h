// Container types, the parsed form of a file, and the one table through which the
// engine reaches each container family's parser and tag writer.
// This folder, core/, holds what every family shares (byte views, streams, results, the
// generic tag, container types, base64, image headers) and includes nothing outside itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream.h"
#include "tag.h"

namespace melotag::engine {

enum class ContainerType : uint8_t {
    Aac, Aiff, Ape, Flac, Mpeg, Mp4, Musepack, Opus, Vorbis, Speex, Wav, WavPack,
    OggFlac, Dsf, Dsdiff, Asf, Matroska, WebM,
};

// What a container says of its audio. Zero or empty means the file does not give it;
// a reader never makes a value up.
struct AudioProperties {
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint64_t duration_ms = 0;
    std::string codec;                // "MPEG-1 Layer 3", "AAC LC", "FLAC", "PCM", ...
    std::optional<bool> lossless;
    uint64_t sample_count = 0;        // audio samples per channel, priming and padding removed
    double duration_seconds = 0;      // sample_count / sample_rate, or an estimate
    bool duration_estimated = false;  // counted from the audio bytes present, not a stored count
    uint32_t bitrate = 0;             // bits per second over the audio data
    uint8_t bits_per_sample = 0;      // PCM and lossless codecs
};

// Longer than any recording: a count that says more comes from a damaged header.
constexpr double longest_duration_seconds = 4294967296.0;

// Sets the sample count and the durations that follow from it at the known rate; a count
// past the longest duration is no length and leaves them absent.
inline void set_sample_count(AudioProperties& p, uint64_t samples, bool estimated = false) {
    if (p.sample_rate == 0 || double(samples) / p.sample_rate > longest_duration_seconds) return;
    p.sample_count = samples;
    p.duration_seconds = double(samples) / p.sample_rate;
    p.duration_ms = samples / p.sample_rate * 1000 + samples % p.sample_rate * 1000 / p.sample_rate;
    p.duration_estimated = estimated;
}

// The average bitrate of `audio_bytes` over the duration, once the duration is known.
inline void set_bitrate(AudioProperties& p, uint64_t audio_bytes) {
    if (p.duration_seconds <= 0 || audio_bytes == 0) return;
    const double bps = double(audio_bytes) * 8 / p.duration_seconds + 0.5;
    p.bitrate = bps >= 4294967295.0 ? 0 : uint32_t(bps);
}

struct ParsedFile {
    ContainerType container = ContainerType::Mpeg;
    AudioProperties properties;
    std::vector<Tag> tags;  // in the order they stand in the file
    // Chapters the container keeps outside its tags (MP4, Matroska, WAV cue points, a FLAC
    // cue sheet, ASF markers); chapters a tag holds are read from that tag.
    std::optional<ChapterList> chapters;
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
Result<ParsedFile> parse_ogg(ByteSource&, ContainerType);       // Vorbis, Opus, Speex, FLAC
Status write_ogg_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_mp4(ByteSource&, ContainerType);
Status write_mp4_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_ape_family(ByteSource&, ContainerType);  // Monkey's Audio, Musepack, WavPack
Status write_ape_family_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_iff(ByteSource&, ContainerType);       // WAV, AIFF
Status write_iff_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_dsd(ByteSource&, ContainerType);       // DSF, DSDIFF
Status write_dsd_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_asf(ByteSource&, ContainerType);
Status write_asf_tag(ByteTarget&, ContainerType, const Tag&);
Result<ParsedFile> parse_matroska(ByteSource&, ContainerType);  // Matroska, WebM
Status write_matroska_tag(ByteTarget&, ContainerType, const Tag&);

}  // namespace melotag::engine
