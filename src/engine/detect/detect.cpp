// Detection by content, and (families.cpp) the table that reaches each family: the one folder
// that knows every family, and so may include any of them.
#include <string_view>

#include "engine/ape/trailing_tags.h"
#include "engine/core/container.h"
#include "engine/id3/v2.h"
#include "engine/matroska/ebml.h"
#include "engine/mpeg/frame_sync.h"

namespace melotag::engine {

namespace {

using namespace std::string_view_literals;

// Enough leading bytes for every signature below, the furthest at offset 1080.
constexpr size_t leading_size = 1084;

// What follows a leading ID3v2 tag: APE, Musepack and FLAC streams may carry one.
std::optional<ContainerType> after_id3v2(ByteView four) {
    if (has_at(four, 0, "MAC")) return ContainerType::Ape;
    if (has_at(four, 0, "MP+") || has_at(four, 0, "MPCK")) return ContainerType::Musepack;
    if (has_at(four, 0, "fLaC")) return ContainerType::Flac;
    return std::nullopt;
}

// The codec of the first logical stream among the leading first pages whose header names
// one: a Skeleton or a video stream may stand before it.
std::optional<ContainerType> ogg_codec(ByteView b) {
    constexpr size_t header = 27;
    for (size_t at = 0; has_at(b, at, "OggS") && b.size() - at > header && (b[at + 5] & 0x02);) {
        const size_t segments = b[at + 26], body = at + header + segments;
        if (body > b.size()) break;
        if (has_at(b, body, "\x01vorbis")) return ContainerType::Vorbis;
        if (has_at(b, body, "OpusHead")) return ContainerType::Opus;
        if (has_at(b, body, "Speex   ")) return ContainerType::Speex;
        if (has_at(b, body, "\x7F" "FLAC")) return ContainerType::OggFlac;
        size_t length = 0;
        for (size_t i = 0; i < segments; ++i) length += b[at + header + i];
        at = body + length;
    }
    return std::nullopt;
}

std::optional<ContainerType> by_signature(ByteView b) {
    if (has_at(b, 0, "FORM") && (has_at(b, 8, "AIFF") || has_at(b, 8, "AIFC"))) return ContainerType::Aiff;
    if (has_at(b, 0, "MAC")) return ContainerType::Ape;
    if (has_at(b, 0, "OggS"))
        if (auto type = ogg_codec(b)) return type;
    if ((has_at(b, 0, "RIFF") || has_at(b, 0, "RF64") || has_at(b, 0, "BW64")) && has_at(b, 8, "WAVE")) return ContainerType::Wav;
    // Only these two use the signatures: a damaged header is refused by their readers.
    if (has_at(b, 0, "DSD ")) return ContainerType::Dsf;
    if (has_at(b, 0, "FRM8")) return ContainerType::Dsdiff;
    if (has_at(b, 0, "\x1A\x45\xDF\xA3"sv)) {
        const std::string doc_type = ebml::doc_type(b);
        if (doc_type == "webm") return ContainerType::WebM;
        if (doc_type == "matroska") return ContainerType::Matroska;
    }
    if (has_at(b, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv)) return ContainerType::Asf;
    if (has_at(b, 0, "fLaC")) return ContainerType::Flac;
    if (has_at(b, 0, "wvpk")) return ContainerType::WavPack;
    if (has_at(b, 4, "ftyp")) return ContainerType::Mp4;
    if (has_at(b, 0, "MPCK") || has_at(b, 0, "MP+")) return ContainerType::Musepack;
    return std::nullopt;
}

// Leading bytes of files we hold no reader for. They are consulted only after the known
// signatures above, so "OggS", "RIFF" and "FORM" here stand for every other stream or form
// type. Such a file is never searched for a frame sync: its data may well hold one, and a
// tag written in front of it would leave a file its players no longer open.
struct ForeignSignature {
    std::string_view what;
    size_t offset;
    std::string_view bytes;
    size_t repeat = 0;  // the bytes stand again this far on, twice (packetised streams)
};

constexpr ForeignSignature foreign_signatures[] = {
    {"EBML of another document type", 0, "\x1A\x45\xDF\xA3"sv},
    {"Ogg of another codec (Theora, ...)", 0, "OggS"sv},
    {"RIFF of another form type", 0, "RIFF"sv},
    {"RIFF, big-endian", 0, "RIFX"sv},
    {"RF64 of another form type", 0, "RF64"sv},
    {"BW64 of another form type", 0, "BW64"sv},
    {"Wave64", 0, "riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00"sv},
    {"IFF of another form type", 0, "FORM"sv},
    {"Core Audio Format", 0, "caff"sv},
    {"True Audio", 0, "TTA1"sv},
    {"True Audio", 0, "ttA1"sv},
    {"TAK", 0, "tBaK"sv},
    {"OptimFROG", 0, "OFR "sv},
    {"Shorten", 0, "ajkg"sv},
    {"AMR", 0, "#!AMR"sv},
    {"Sun audio", 0, ".snd"sv},
    {"RealMedia", 0, ".RMF"sv},
    {"Flash video", 0, "FLV\x01"sv},
    {"MIDI", 0, "MThd"sv},
    {"MPEG program stream", 0, "\x00\x00\x01\xBA"sv},
    {"MPEG video", 0, "\x00\x00\x01\xB3"sv},
    {"MPEG transport stream", 0, "\x47"sv, 188},
    {"MPEG transport stream, timestamped packets", 4, "\x47"sv, 192},
    {"FastTracker module", 0, "Extended Module: "sv},
    {"Impulse Tracker module", 0, "IMPM"sv},
    {"Scream Tracker 3 module", 44, "SCRM"sv},
    {"Scream Tracker 2 module", 20, "!Scream!"sv},
    {"MultiTracker module", 0, "MTM"sv},
    {"OctaMED module", 0, "MMD0"sv},
    {"OctaMED module", 0, "MMD1"sv},
    {"OctaMED module", 0, "MMD2"sv},
    {"OctaMED module", 0, "MMD3"sv},
    {"Oktalyzer module", 0, "OKTASONG"sv},
    {"UltraTracker module", 0, "MAS_UTrack_V00"sv},
    {"Farandole module", 0, "FAR\xFE"sv},
    {"DigiBooster module", 0, "DBM0"sv},
    {"ProTracker module", 1080, "M.K."sv},
    {"ProTracker module", 1080, "M!K!"sv},
    {"StarTrekker module", 1080, "FLT4"sv},
    {"StarTrekker module", 1080, "FLT8"sv},
    {"4-channel module", 1080, "4CHN"sv},
    {"6-channel module", 1080, "6CHN"sv},
    {"8-channel module", 1080, "8CHN"sv},
    {"JPEG", 0, "\xFF\xD8\xFF"sv},
    {"PNG", 0, "\x89PNG\r\n\x1A\n"sv},
    {"GIF", 0, "GIF87a"sv},
    {"GIF", 0, "GIF89a"sv},
    {"TIFF", 0, "II*\x00"sv},
    {"TIFF", 0, "MM\x00*"sv},
    {"PDF", 0, "%PDF-"sv},
    {"ZIP", 0, "PK\x03\x04"sv},
    {"gzip", 0, "\x1F\x8B\x08"sv},
    {"ELF", 0, "\x7F" "ELF"sv},
};

bool is_foreign(ByteView b) {
    for (const auto& row : foreign_signatures) {
        bool found = has_at(b, row.offset, row.bytes);
        for (size_t n = 1; found && row.repeat && n <= 2; ++n) found = has_at(b, row.offset + n * row.repeat, row.bytes);
        if (found) return true;
    }
    return false;
}

// The audio ends where trailing tags start; when those cannot be told, at the file's end.
uint64_t stream_end(ByteSource& source, uint64_t from) {
    auto trailing = locate_trailing_tags(source, from);
    return trailing ? trailing->audio_end : source.size();
}

Result<std::optional<ContainerType>> search_stream(ByteSource& source, uint64_t from, ByteView lead) {
    if (is_foreign(lead)) return std::optional<ContainerType>{};
    auto stream = find_stream(source, from, stream_end(source, from), std::nullopt);
    if (!stream) return Error{ErrorKind::Io, stream.error().text};
    if (!*stream) return std::optional<ContainerType>{};
    return std::optional<ContainerType>{(*stream)->header.type};
}

}  // namespace

Result<std::optional<ContainerType>> detect_container(ByteSource& source) {
    if (source.size() == 0) return std::optional<ContainerType>{};
    auto lead = source.read_vec(0, std::min<uint64_t>(source.size(), leading_size));
    if (!lead) return Error{ErrorKind::Io, lead.error().text};
    const ByteView b = *lead;
    if (has_at(b, 0, "ID3") && b.size() >= 10) {
        uint64_t tag_end = 10 + (uint64_t(b[6] & 0x7F) << 21 | uint64_t(b[7] & 0x7F) << 14 |
                                 uint64_t(b[8] & 0x7F) << 7 | uint64_t(b[9] & 0x7F));
        // A tag that runs past the end of the data is an I/O failure; the file may end right after it.
        auto four = source.read_vec(tag_end, tag_end > source.size() ? 4 : std::min<uint64_t>(source.size() - tag_end, 4));
        if (!four) return Error{ErrorKind::Io, four.error().text};
        if (auto type = after_id3v2(*four)) return type;
        // Older tags that a tagger left behind the first one are skipped too.
        if (auto more = leading_id3v2_end(source, tag_end)) tag_end = *more;
        auto after = source.read_vec(tag_end, std::min<uint64_t>(source.size() - tag_end, leading_size));
        if (!after) return Error{ErrorKind::Io, after.error().text};
        if (is_foreign(*after)) return std::optional<ContainerType>{};
        auto stream = find_stream_after_tags(source, tag_end, stream_end(source, tag_end), std::nullopt);
        if (!stream) return Error{ErrorKind::Io, stream.error().text};
        // A file that is its tag alone (as a tagger saves one) is MPEG audio without frames.
        if (stream->nothing) return std::optional<ContainerType>{ContainerType::Mpeg};
        if (!stream->stream) return std::optional<ContainerType>{};
        return std::optional<ContainerType>{stream->stream->header.type};
    }
    if (auto type = by_signature(b)) return type;
    return search_stream(source, 0, b);
}

}  // namespace melotag::engine
