#include "engine/core/container.h"

namespace melotag::engine {

namespace {

struct ContainerFamily {
    ContainerType type;
    std::string_view short_name;
    Result<ParsedFile> (*parse)(ByteSource&, ContainerType);
    Status (*write)(ByteTarget&, ContainerType, const Tag&);
};

constexpr ContainerFamily families[] = {
    {ContainerType::Aac, "Aac", parse_mpeg, write_mpeg_tag},
    {ContainerType::Aiff, "Aiff", parse_iff, write_iff_tag},
    {ContainerType::Ape, "Ape", parse_ape_family, write_ape_family_tag},
    {ContainerType::Flac, "Flac", parse_flac, write_flac_tag},
    {ContainerType::Mpeg, "Mpeg", parse_mpeg, write_mpeg_tag},
    {ContainerType::Mp4, "Mp4", parse_mp4, write_mp4_tag},
    {ContainerType::Musepack, "Mpc", parse_ape_family, write_ape_family_tag},
    {ContainerType::Opus, "Opus", parse_ogg, write_ogg_tag},
    {ContainerType::Vorbis, "Vorbis", parse_ogg, write_ogg_tag},
    {ContainerType::Speex, "Speex", parse_ogg, write_ogg_tag},
    {ContainerType::Wav, "Wav", parse_iff, write_iff_tag},
    {ContainerType::WavPack, "WavPack", parse_ape_family, write_ape_family_tag},
    {ContainerType::OggFlac, "OggFlac", parse_ogg, write_ogg_tag},
    {ContainerType::Dsf, "Dsf", parse_dsd, write_dsd_tag},
    {ContainerType::Dsdiff, "Dsdiff", parse_dsd, write_dsd_tag},
    {ContainerType::Asf, "Asf", parse_asf, write_asf_tag},
    {ContainerType::Matroska, "Matroska", parse_matroska, write_matroska_tag},
    {ContainerType::WebM, "Matroska", parse_matroska, write_matroska_tag},
};

const ContainerFamily& family(ContainerType type) { return families[static_cast<size_t>(type)]; }

}  // namespace

std::string_view short_name(ContainerType type) { return family(type).short_name; }

Result<ParsedFile> parse_container(ByteSource& source, ContainerType type) {
    return family(type).parse(source, type);
}

Status write_container_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    return family(type).write(target, type, tag);
}

}  // namespace melotag::engine
