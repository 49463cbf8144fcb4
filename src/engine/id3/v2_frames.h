// ID3v2 frame identifiers and flags shared by the reader and the writer: the mapping of
// older identifiers onto version 2.4 ones, the frame flags, and the size codecs.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "engine/core/bytes.h"
#include "engine/core/role_keys.h"

namespace melotag::engine::id3v2 {

constexpr size_t header_size = 10;
constexpr size_t footer_size = 10;
constexpr uint32_t max_syncsafe = (1u << 28) - 1;

// Header flags.
constexpr uint8_t flag_unsync = 0x80, flag_extended = 0x40, flag_v22_compressed = 0x40, flag_footer = 0x10;

// Version 2.4 frame flags: the status byte (high) and the format byte (low).
constexpr uint16_t status_mask = 0x7000;
constexpr uint8_t fmt_grouping = 0x40, fmt_compressed = 0x08, fmt_encrypted = 0x04, fmt_unsync = 0x02,
                  fmt_length = 0x01;

constexpr uint32_t syncsafe(const uint8_t* p) {
    return uint32_t(p[0] & 0x7F) << 21 | uint32_t(p[1] & 0x7F) << 14 | uint32_t(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}
constexpr bool is_syncsafe(const uint8_t* p) { return ((p[0] | p[1] | p[2] | p[3]) & 0x80) == 0; }

inline void put_syncsafe(ByteVec& v, uint32_t x) {
    for (int shift = 21; shift >= 0; shift -= 7) v.push_back(uint8_t(x >> shift & 0x7F));
}

// Frame identifiers are upper-case letters and digits.
constexpr bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Text frames: the T frames but the user-defined one, and the movement and grouping
// frames that iTunes added.
constexpr bool is_text_frame(std::string_view id) {
    return (id.size() == 4 && id[0] == 'T' && id != "TXXX") || id == "MVNM" || id == "MVIN" || id == "GRP1";
}

struct Rename {
    std::string_view from, to;
};

// Version 2.2 identifiers; frames not listed have no equivalent and are dropped.
// TYE/TDA/TIM become the 2.3 date frames, which are then merged into TDRC.
inline constexpr std::array<Rename, 67> v22_ids = {{
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"CRA", "AENC"}, {"ETC", "ETCO"},
    {"EQU", "EQUA"}, {"GEO", "GEOB"}, {"IPL", "TIPL"}, {"MCI", "MCDI"}, {"MLL", "MLLT"},
    {"PIC", "APIC"}, {"POP", "POPM"}, {"REV", "RVRB"}, {"RVA", "RVAD"}, {"SLT", "SYLT"},
    {"STC", "SYTC"}, {"TAL", "TALB"}, {"TBP", "TBPM"}, {"TCM", "TCOM"}, {"TCO", "TCON"},
    {"TCP", "TCMP"}, {"TCR", "TCOP"}, {"TDA", "TDAT"}, {"TDY", "TDLY"}, {"TEN", "TENC"},
    {"TFT", "TFLT"}, {"TIM", "TIME"}, {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"},
    {"TMT", "TMED"}, {"TOA", "TOPE"}, {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TDOR"},
    {"TOT", "TOAL"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"},
    {"TPA", "TPOS"}, {"TPB", "TPUB"}, {"TRC", "TSRC"}, {"TRD", "TRDA"}, {"TRK", "TRCK"},
    {"TS2", "TSO2"}, {"TSA", "TSOA"}, {"TSC", "TSOC"}, {"TSI", "TSIZ"}, {"TSP", "TSOP"},
    {"TSS", "TSSE"}, {"TST", "TSOT"}, {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"},
    {"TXT", "TEXT"}, {"TXX", "TXXX"}, {"TYE", "TYER"}, {"UFI", "UFID"}, {"ULT", "USLT"},
    {"WAF", "WOAF"}, {"WAR", "WOAR"}, {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"},
    {"WPB", "WPUB"}, {"WXX", "WXXX"},
}};

// Version 2.3 identifiers that 2.4 renamed. TYER, TDAT and TIME are merged into TDRC.
inline constexpr std::array<Rename, 2> v23_ids = {{{"TORY", "TDOR"}, {"IPLS", "TIPL"}}};

constexpr std::optional<std::string_view> renamed(std::string_view id, uint8_t version) {
    if (version == 2) {
        for (const auto& r : v22_ids) {
            if (r.from == id) return r.to;
        }
        return std::nullopt;
    }
    for (const auto& r : v23_ids) {
        if (r.from == id) return r.to;
    }
    return id;
}

// The 2.2 picture frame names its image format in three letters.
struct ImageFormat {
    std::string_view format, mime;
};
inline constexpr std::array<ImageFormat, 5> v22_image_formats = {{
    {"PNG", "image/png"}, {"JPG", "image/jpeg"}, {"GIF", "image/gif"}, {"BMP", "image/bmp"}, {"TIF", "image/tiff"},
}};

// The role of a text frame identifier (or of a TXXX description), from the shared table.
constexpr ItemKey role_for(std::string_view key) {
    for (const auto& row : role_keys) {
        if (!row.id3v2.empty() && row.id3v2 == key) return row.role;
    }
    return ItemKey::Other;
}

}  // namespace melotag::engine::id3v2
