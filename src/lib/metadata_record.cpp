#include "metadata_record.h"

namespace melotag {

using engine::ContainerType;
using engine::TagType;

std::string_view container_name(ContainerType type) {
    switch (type) {
        case ContainerType::Mpeg: return "MPEG";
        case ContainerType::Aac: return "AAC";
        case ContainerType::Flac: return "FLAC";
        case ContainerType::Vorbis: return "Ogg Vorbis";
        case ContainerType::Opus: return "Opus";
        case ContainerType::Speex: return "Speex";
        case ContainerType::Mp4: return "MP4";
        case ContainerType::Ape: return "APE";
        case ContainerType::Musepack: return "Musepack";
        case ContainerType::WavPack: return "WavPack";
        case ContainerType::Wav: return "WAV";
        case ContainerType::Aiff: return "AIFF";
        case ContainerType::OggFlac: return "Ogg FLAC";
        case ContainerType::Dsf: return "DSF";
        case ContainerType::Dsdiff: return "DSDIFF";
        case ContainerType::Asf: return "ASF";
        case ContainerType::Matroska: return "Matroska";
        case ContainerType::WebM: return "WebM";
    }
    return "";
}

PropertiesRecord properties_record(ContainerType type, const engine::AudioProperties& p) {
    PropertiesRecord record;
    record.container = std::string(container_name(type));
    if (!p.codec.empty()) record.codec = p.codec;
    record.lossless = p.lossless;
    // The most exact of what the container gave: its own figure, the sample count, and
    // last the whole milliseconds a reader kept before it counted samples.
    if (p.duration_seconds > 0) record.duration = p.duration_seconds;
    else if (p.sample_count && p.sample_rate) record.duration = double(p.sample_count) / p.sample_rate;
    else if (p.duration_ms) record.duration = double(p.duration_ms) / 1000;
    record.duration_estimated = p.duration_estimated && record.duration;
    if (p.bitrate) record.bitrate = p.bitrate;
    if (p.sample_rate) record.sample_rate = p.sample_rate;
    if (p.channels) record.channels = p.channels;
    if (p.bits_per_sample) record.bits_per_sample = p.bits_per_sample;
    return record;
}

std::string tag_type_name(const engine::Tag& tag) {
    switch (tag.type) {
        case TagType::Id3v2: return "ID3v2." + std::to_string(tag.version ? tag.version : 4);
        case TagType::Id3v1: return "ID3v1";
        case TagType::Ape: return "APE";
        case TagType::VorbisComment: return "Vorbis Comment";
        case TagType::Mp4Ilst: return "MP4";
        case TagType::RiffInfo: return "RIFF INFO";
        case TagType::AiffText: return "AIFF text";
        case TagType::Asf: return "ASF";
        case TagType::Matroska: return "Matroska";
    }
    return "";
}

}  // namespace melotag
