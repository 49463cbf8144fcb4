#include "container.h"
#include "frame_sync.h"

namespace melotag::engine {

namespace {

constexpr size_t leading_size = 36;
constexpr size_t junk_allowance = 1024;

// What follows a leading ID3v2 tag: APE, Musepack and FLAC streams may carry one.
std::optional<ContainerType> after_id3v2(ByteView four) {
    if (has_at(four, 0, "MAC")) return ContainerType::Ape;
    if (has_at(four, 0, "MP+") || has_at(four, 0, "MPCK")) return ContainerType::Musepack;
    if (has_at(four, 0, "fLaC")) return ContainerType::Flac;
    return std::nullopt;
}

std::optional<ContainerType> by_signature(ByteView b) {
    if (b.size() >= 2 && b[0] == 0xFF && b[1] >= 0xE0) return sync_type(b[1]);
    if (has_at(b, 0, "FORM") && (has_at(b, 8, "AIFF") || has_at(b, 8, "AIFC"))) return ContainerType::Aiff;
    if (has_at(b, 0, "MAC")) return ContainerType::Ape;
    if (has_at(b, 0, "OggS")) {
        if (has_at(b, 29, "vorbis")) return ContainerType::Vorbis;
        if (has_at(b, 28, "OpusHead")) return ContainerType::Opus;
        if (has_at(b, 28, "Speex   ")) return ContainerType::Speex;
    }
    if (has_at(b, 0, "RIFF") && has_at(b, 8, "WAVE")) return ContainerType::Wav;
    if (has_at(b, 0, "fLaC")) return ContainerType::Flac;
    if (has_at(b, 0, "wvpk")) return ContainerType::WavPack;
    if (has_at(b, 4, "ftyp")) return ContainerType::Mp4;
    if (has_at(b, 0, "MPCK") || has_at(b, 0, "MP+")) return ContainerType::Musepack;
    return std::nullopt;
}

Result<std::optional<ContainerType>> search_sync(ByteSource& source, uint64_t from) {
    const uint64_t available = source.size() > from ? source.size() - from : 0;
    auto window = source.read_vec(from, std::min<uint64_t>(available, junk_allowance));
    if (!window) return Error{ErrorKind::Io, window.error().text};
    auto at = find_frame_sync(*window, 0);
    if (!at) return std::optional<ContainerType>{};
    return std::optional<ContainerType>{sync_type((*window)[*at + 1])};
}

}  // namespace

Result<std::optional<ContainerType>> detect_container(ByteSource& source) {
    if (source.size() == 0) return std::optional<ContainerType>{};
    auto lead = source.read_vec(0, std::min<uint64_t>(source.size(), leading_size));
    if (!lead) return Error{ErrorKind::Io, lead.error().text};
    ByteView b = *lead;
    if (has_at(b, 0, "ID3") && b.size() >= 10) {
        const uint64_t tag_end = 10 + (uint64_t(b[6] & 0x7F) << 21 | uint64_t(b[7] & 0x7F) << 14 |
                                       uint64_t(b[8] & 0x7F) << 7 | uint64_t(b[9] & 0x7F));
        // Detection needs the four bytes after the tag: data that ends sooner is an I/O failure.
        auto four = source.read_vec(tag_end, 4);
        if (!four) return Error{ErrorKind::Io, four.error().text};
        if (auto type = after_id3v2(*four)) return type;
        return search_sync(source, tag_end);
    }
    if (auto type = by_signature(b)) return type;
    return search_sync(source, 0);
}

}  // namespace melotag::engine
