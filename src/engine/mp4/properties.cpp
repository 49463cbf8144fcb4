#include "properties.h"

#include <array>
#include <bit>

namespace melotag::engine::mp4 {

namespace {

constexpr std::array<uint32_t, 13> aac_rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000, 7350};

// Time scale and duration of an "mvhd" or "mdhd" body (same layout up to there).
struct Timing {
    uint32_t scale = 0;
    uint64_t duration = 0;
};

Timing timing_of(ByteView b) {
    if (b.size() >= 32 && b[0] == 1) return {be32(b.data() + 20), be64(b.data() + 24)};
    if (b.size() >= 20 && b[0] == 0) return {be32(b.data() + 12), be32(b.data() + 16)};
    return {};
}

// The first edit that plays media: where in the media it starts (the priming) and how
// long it plays, in the movie's time scale.
struct Edit {
    uint64_t media_time = 0;
    uint64_t duration = 0;
    bool only = true;  // no other edit plays media
};

std::optional<Edit> first_edit(ByteView b) {
    if (b.size() < 8) return std::nullopt;
    const bool wide = b[0] == 1;
    const size_t entry = wide ? 20 : 12;
    const uint64_t count = std::min<uint64_t>(be32(b.data() + 4), (b.size() - 8) / entry);
    std::optional<Edit> found;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = b.data() + 8 + i * entry;
        const int64_t media_time = wide ? int64_t(be64(e + 8)) : int64_t(int32_t(be32(e + 4)));
        if (media_time < 0) continue;  // an empty edit: a gap before the media
        if (found) {
            found->only = false;
            break;
        }
        found = Edit{uint64_t(media_time), wide ? be64(e) : be32(e), true};
    }
    return found;
}

class BitReader {
public:
    explicit BitReader(ByteView bytes) : bytes_(bytes) {}
    uint32_t read(unsigned bits) {
        uint32_t value = 0;
        for (unsigned i = 0; i < bits; ++i) {
            if (position_ >= bytes_.size() * 8) {
                failed_ = true;
                return 0;
            }
            value = value << 1 | (bytes_[position_ / 8] >> (7 - position_ % 8) & 1u);
            ++position_;
        }
        return value;
    }
    size_t left() const { return bytes_.size() * 8 - std::min(position_, bytes_.size() * 8); }
    bool failed() const { return failed_; }

private:
    ByteView bytes_;
    size_t position_ = 0;
    bool failed_ = false;
};

uint32_t object_type(BitReader& bits) {
    const uint32_t type = bits.read(5);
    return type == 31 ? 32 + bits.read(6) : type;
}

uint32_t sampling_rate(BitReader& bits) {
    const uint32_t index = bits.read(4);
    if (index == 15) return bits.read(24);
    return index < aac_rates.size() ? aac_rates[index] : 0;
}

// What the AudioSpecificConfig says: the object type, and SBR or PS where signalled,
// explicitly (object types 5 and 29) or by the extension after the core's configuration.
struct AudioConfig {
    std::string codec;
    uint32_t sample_rate = 0;  // of the decoded output: SBR doubles the core's
    uint8_t channels = 0;
};

AudioConfig audio_config(ByteView asc) {
    BitReader bits(asc);
    uint32_t type = object_type(bits);
    uint32_t rate = sampling_rate(bits);
    uint32_t channel_config = bits.read(4);
    if (bits.failed()) rate = channel_config = 0;
    bool sbr = false, ps = false;
    uint32_t sbr_rate = 0;
    if (type == 5 || type == 29) {
        sbr = true;
        ps = type == 29;
        sbr_rate = sampling_rate(bits);
        type = object_type(bits);
    }
    // The general configuration of types 1 to 4, then a backward-compatible extension.
    if (!sbr && type >= 1 && type <= 4 && channel_config != 0) {
        bits.read(1);                     // frame length flag
        if (bits.read(1)) bits.read(14);  // core coder delay
        const bool extension = bits.read(1);
        if (!extension && bits.left() >= 16 && bits.read(11) == 0x2B7 && object_type(bits) == 5) {
            sbr = bits.read(1);
            if (sbr) {
                sbr_rate = sampling_rate(bits);
                if (bits.left() >= 12 && bits.read(11) == 0x548) ps = bits.read(1);
            }
        }
    }
    AudioConfig config;
    if (bits.failed() && type == 0) return config;
    static constexpr std::array<const char*, 5> core = {"", "AAC Main", "AAC LC", "AAC SSR", "AAC LTP"};
    if (ps) config.codec = "HE-AACv2";
    else if (sbr) config.codec = "HE-AAC";
    else if (type >= 1 && type <= 4) config.codec = core[type];
    else if (type == 23) config.codec = "AAC LD";
    else if (type == 39) config.codec = "AAC ELD";
    else if (type == 42) config.codec = "USAC";
    config.sample_rate = sbr && sbr_rate ? sbr_rate : rate;
    if (channel_config >= 1 && channel_config <= 7) config.channels = uint8_t(channel_config == 7 ? 8 : channel_config);
    if (ps) config.channels = 2;
    return config;
}

// One descriptor of an "esds" body: its tag and where its contents lie.
struct Descriptor {
    uint8_t tag = 0;
    size_t begin = 0, end = 0;
};

std::optional<Descriptor> descriptor_at(ByteView b, size_t at, size_t limit) {
    if (at >= limit) return std::nullopt;
    Descriptor d;
    d.tag = b[at++];
    size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= limit) return std::nullopt;
        const uint8_t byte = b[at++];
        length = length << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    if (length > limit - at) return std::nullopt;
    d.begin = at;
    d.end = at + length;
    return d;
}

// The decoder configuration in an "esds" body: object type, average bitrate, and the
// AudioSpecificConfig when there is one.
struct DecoderConfig {
    uint8_t object_type = 0;
    uint32_t average_bitrate = 0;
    ByteView specific;
};

std::optional<DecoderConfig> decoder_config(ByteView esds) {
    if (esds.size() < 4) return std::nullopt;
    auto d = descriptor_at(esds, 4, esds.size());
    if (d && d->tag == 0x03) {
        size_t at = d->begin + 3;  // ES_ID and flags
        if (at > d->end) return std::nullopt;
        const uint8_t flags = esds[d->begin + 2];
        if (flags & 0x80) at += 2;                                    // depends on another stream
        if ((flags & 0x40) && at < d->end) at += 1 + esds[at];        // URL
        if (flags & 0x20) at += 2;                                    // OCR stream
        d = descriptor_at(esds, at, d->end);
    }
    if (!d || d->tag != 0x04 || d->end - d->begin < 13) return std::nullopt;
    DecoderConfig config;
    config.object_type = esds[d->begin];
    config.average_bitrate = be32(esds.data() + d->begin + 9);
    if (auto specific = descriptor_at(esds, d->begin + 13, d->end); specific && specific->tag == 0x05)
        config.specific = esds.subspan(specific->begin, specific->end - specific->begin);
    return config;
}

// What the sample description's first entry gives.
struct SampleEntry {
    std::string codec;
    std::optional<bool> lossless;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint8_t bits_per_sample = 0;
    uint32_t average_bitrate = 0;  // from the decoder configuration, where given
};

void read_mp4a(ByteSource& space, const Atom& children, SampleEntry& out) {
    // QuickTime files wrap the "esds" in a "wave" atom.
    for (auto path : {std::initializer_list<FourCC>{fourcc("esds")}, {fourcc("wave"), fourcc("esds")}}) {
        auto esds = body_at(space, children, path);
        if (!esds || esds->empty()) continue;
        auto config = decoder_config(*esds);
        if (!config) return;
        out.average_bitrate = config->average_bitrate;
        out.lossless = false;
        switch (config->object_type) {
            case 0x40: {
                const AudioConfig audio = audio_config(config->specific);
                out.codec = audio.codec;
                if (audio.sample_rate) out.sample_rate = audio.sample_rate;
                if (!out.channels) out.channels = audio.channels;
                break;
            }
            case 0x66: out.codec = "AAC Main"; break;
            case 0x67: out.codec = "AAC LC"; break;
            case 0x68: out.codec = "AAC SSR"; break;
            case 0x69: out.codec = "MPEG-2 Layer 3"; break;
            case 0x6B: out.codec = "MPEG-1 Layer 3"; break;
            case 0xA5: out.codec = "AC-3"; break;
            default: out.lossless.reset(); break;
        }
        return;
    }
}

Result<SampleEntry> sample_entry(ByteSource& space, const Atom& stsd) {
    SampleEntry out;
    if (stsd.body_size() < 8) return out;
    AtomWalker walker(space, stsd, 8);
    auto first = walker.next();
    if (!first) return first.error();
    if (!*first || (*first)->body_size() < 28) return out;
    const Atom entry = **first;
    uint8_t f[52] = {0};
    const size_t fixed = size_t(std::min<uint64_t>(sizeof f, entry.body_size()));
    if (auto status = space.read(entry.body(), std::span(f, fixed)); !status) return status.error();
    const uint16_t version = be16(f + 8);
    out.channels = uint8_t(std::min<uint16_t>(be16(f + 16), 255));
    const uint16_t sample_size = be16(f + 18);
    out.sample_rate = be32(f + 24) >> 16;
    uint64_t children = 28;
    if (version == 1) children += 16;
    if (version == 2) {
        children += 36;
        if (fixed >= 52) {
            const double rate = std::bit_cast<double>(be64(f + 32));
            out.sample_rate = rate > 0 && rate < 4294967296.0 ? uint32_t(rate) : 0;
            out.channels = uint8_t(std::min<uint32_t>(be32(f + 40), 255));
        }
    }
    if (children > entry.body_size()) children = entry.body_size();
    // The atoms after the fixed fields, walked as the body of an atom without a header.
    Atom inner = entry;
    inner.header_size = 0;
    inner.offset = entry.body() + children;
    inner.size = entry.end() - inner.offset;

    const FourCC type = entry.type;
    if (type == fourcc("mp4a")) {
        read_mp4a(space, inner, out);
    } else if (type == fourcc("alac")) {
        out.codec = "ALAC";
        out.lossless = true;
        // The magic cookie: version and flags, then frame length, compatible version, bit
        // depth, three tuning bytes, channels, run, frame bytes, bitrate and rate.
        auto cookie = body_at(space, inner, {fourcc("alac")});
        if (!cookie) return cookie.error();
        if (cookie->size() >= 28) {
            const uint8_t* c = cookie->data() + 4;
            out.bits_per_sample = c[5];
            out.channels = c[9];
            out.average_bitrate = be32(c + 16);
            out.sample_rate = be32(c + 20);
        }
    } else if (type == fourcc("fLaC")) {
        out.codec = "FLAC";
        out.lossless = true;
        // The STREAMINFO block after version and flags and its block header.
        auto dfla = body_at(space, inner, {fourcc("dfLa")});
        if (!dfla) return dfla.error();
        if (dfla->size() >= 8 + 18 && ((*dfla)[4] & 0x7F) == 0) {
            const uint8_t* s = dfla->data() + 8;
            out.sample_rate = be24(s + 10) >> 4;
            out.channels = uint8_t((s[12] >> 1 & 0x07) + 1);
            out.bits_per_sample = uint8_t(((s[12] & 1) << 4 | s[13] >> 4) + 1);
        }
    } else if (type == fourcc("Opus")) {
        out.codec = "Opus";
        out.lossless = false;
        out.sample_rate = 48000;
    } else if (type == fourcc("ac-3")) {
        out.codec = "AC-3";
        out.lossless = false;
    } else if (type == fourcc("ec-3")) {
        out.codec = "E-AC-3";
        out.lossless = false;
    } else if (type == fourcc("sowt") || type == fourcc("twos") || type == fourcc("in24") || type == fourcc("in32")) {
        out.codec = "PCM";
        out.lossless = true;
        out.bits_per_sample = type == fourcc("in24") ? 24 : type == fourcc("in32") ? 32 : uint8_t(sample_size);
    } else if (type == fourcc("fl32") || type == fourcc("fl64")) {
        out.codec = "IEEE float";
        out.lossless = true;
        out.bits_per_sample = type == fourcc("fl32") ? 32 : 64;
    }
    return out;
}

// The sample sizes' total from "stsz", when its table is whole.
std::optional<uint64_t> sample_bytes(ByteView stsz, uint64_t& count) {
    if (stsz.size() < 12) return std::nullopt;
    const uint32_t size = be32(stsz.data() + 4);
    count = be32(stsz.data() + 8);
    if (size) return uint64_t(size) * count;
    if (count > (stsz.size() - 12) / 4) return std::nullopt;
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) total += be32(stsz.data() + 12 + i * 4);
    return total;
}

// When the chunks reach past the end of the file: how many whole samples lie before it.
std::optional<uint64_t> samples_before_end(ByteView stsz, ByteView stsc, ByteView offsets, bool wide, uint64_t file_size) {
    if (stsz.size() < 12 || stsc.size() < 8 || offsets.size() < 8) return std::nullopt;
    const uint32_t constant = be32(stsz.data() + 4);
    const uint64_t count = be32(stsz.data() + 8);
    if (!constant && count > (stsz.size() - 12) / 4) return std::nullopt;
    const uint64_t runs = std::min<uint64_t>(be32(stsc.data() + 4), (stsc.size() - 8) / 12);
    const size_t width = wide ? 8 : 4;
    const uint64_t chunks = std::min<uint64_t>(be32(offsets.data() + 4), (offsets.size() - 8) / width);
    if (runs == 0) return std::nullopt;
    uint64_t run = 0, sample = 0;
    for (uint64_t chunk = 0; chunk < chunks && sample < count; ++chunk) {
        while (run + 1 < runs && be32(stsc.data() + 8 + (run + 1) * 12) <= chunk + 1) ++run;
        const uint64_t per_chunk = std::min<uint64_t>(be32(stsc.data() + 8 + run * 12 + 4), count - sample);
        const uint8_t* o = offsets.data() + 8 + chunk * width;
        uint64_t at = wide ? be64(o) : be32(o);
        if (at >= file_size) return sample;
        if (constant) {
            const uint64_t fit = (file_size - at) / constant;
            if (fit < per_chunk) return sample + fit;
            sample += per_chunk;
            continue;
        }
        for (uint64_t k = 0; k < per_chunk; ++k, ++sample) {
            const uint32_t size = be32(stsz.data() + 12 + sample * 4);
            if (size > file_size - at) return sample;
            at += size;
        }
    }
    return std::nullopt;
}

// What the fragments of a fragmented file hold for one track: the samples' durations
// (in the media's time scale) and sizes, from each "moof" atom's track runs.
struct Fragments {
    uint64_t duration = 0, bytes = 0;
    bool cut = false;  // the atoms stop short of the file's end
};

struct TrackDefaults {
    uint32_t track_id = 0;
    uint32_t duration = 0, size = 0;  // per sample, from "trex" unless a fragment says otherwise
};

void add_track_runs(ByteSource& space, const Atom& traf, TrackDefaults defaults, Fragments& totals) {
    auto tfhd = body_at(space, traf, {fourcc("tfhd")});
    if (!tfhd || tfhd->size() < 8 || be32(tfhd->data() + 4) != defaults.track_id) return;
    const uint32_t flags = be24(tfhd->data() + 1);
    size_t at = 8 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0);
    if (flags & 0x08) {
        if (at + 4 <= tfhd->size()) defaults.duration = be32(tfhd->data() + at);
        at += 4;
    }
    if ((flags & 0x10) && at + 4 <= tfhd->size()) defaults.size = be32(tfhd->data() + at);
    AtomWalker children(space, traf);
    while (true) {
        auto child = children.next();
        if (!child || !*child) return;
        if ((*child)->type != fourcc("trun")) continue;
        auto trun = space.read_vec((*child)->body(), (*child)->body_size());
        if (!trun || trun->size() < 8) continue;
        const ByteView b = *trun;
        const uint32_t run_flags = be24(b.data() + 1);
        uint64_t count = be32(b.data() + 4);
        const size_t first = 8 + (run_flags & 0x01 ? 4 : 0) + (run_flags & 0x04 ? 4 : 0);
        const size_t stride = size_t(std::popcount(run_flags & 0xF00u)) * 4;
        if (first > b.size()) continue;
        if (stride) count = std::min<uint64_t>(count, (b.size() - first) / stride);
        const bool durations = run_flags & 0x100, sizes = run_flags & 0x200;
        if (!durations) totals.duration += count * defaults.duration;
        if (!sizes) totals.bytes += count * defaults.size;
        for (uint64_t i = 0; stride && (durations || sizes) && i < count; ++i) {
            const uint8_t* e = b.data() + first + i * stride;
            if (durations) totals.duration += be32(e);
            if (sizes) totals.bytes += be32(e + (durations ? 4 : 0));
        }
    }
}

Result<std::optional<Fragments>> read_fragments(ByteSource& file, const TrackDefaults& defaults) {
    AtomWalker top(file, 0, file.size());
    Fragments totals;
    bool any = false;
    while (true) {
        auto next = top.next();
        if (!next) {
            if (next.error().kind == ErrorKind::Io) return next.error();
            totals.cut = true;
            break;
        }
        if (!*next) break;
        if ((*next)->type != fourcc("moof")) continue;
        any = true;
        auto bytes = file.read_vec((*next)->offset, (*next)->size);
        if (!bytes) return bytes.error();
        MemorySource moof_space(*bytes);
        Atom moof = **next;
        moof.offset = 0;
        AtomWalker trafs(moof_space, moof);
        while (true) {
            auto traf = trafs.next();
            if (!traf || !*traf) break;
            if ((*traf)->type == fourcc("traf")) add_track_runs(moof_space, **traf, defaults, totals);
        }
    }
    if (!any) return std::optional<Fragments>();
    return std::optional<Fragments>(totals);
}

// The track's id and its fragments' defaults from "mvex"/"trex", when the movie has fragments.
Result<std::optional<TrackDefaults>> fragment_defaults(ByteSource& space, const Atom& moov, const Atom& trak) {
    auto mvex = find_child(space, moov, fourcc("mvex"));
    if (!mvex) return mvex.error();
    if (!*mvex) return std::optional<TrackDefaults>();
    auto tkhd = body_at(space, trak, {fourcc("tkhd")});
    if (!tkhd) return tkhd.error();
    TrackDefaults defaults;
    const size_t id_at = !tkhd->empty() && (*tkhd)[0] == 1 ? 20 : 12;
    if (tkhd->size() < id_at + 4) return std::optional<TrackDefaults>();
    defaults.track_id = be32(tkhd->data() + id_at);
    AtomWalker children(space, **mvex);
    while (true) {
        auto child = children.next();
        if (!child) return child.error();
        if (!*child) break;
        if ((*child)->type != fourcc("trex") || (*child)->body_size() < 20) continue;
        auto trex = space.read_vec((*child)->body(), 20);
        if (!trex) return trex.error();
        if (be32(trex->data() + 4) != defaults.track_id) continue;
        defaults.duration = be32(trex->data() + 12);
        defaults.size = be32(trex->data() + 16);
    }
    return std::optional<TrackDefaults>(defaults);
}

Result<bool> is_sound_track(ByteSource& space, const Atom& mdia) {
    auto hdlr = body_at(space, mdia, {fourcc("hdlr")});
    if (!hdlr) return hdlr.error();
    return hdlr->size() >= 12 && be32(hdlr->data() + 8) == fourcc("soun");
}

}  // namespace

Result<AudioProperties> read_mp4_properties(ByteSource& space, const Atom& moov, ByteSource& file) {
    const uint64_t file_size = file.size();
    AudioProperties p;
    auto mvhd = body_at(space, moov, {fourcc("mvhd")});
    if (!mvhd) return mvhd.error();
    const Timing movie = timing_of(*mvhd);
    AtomWalker traks(space, moov);
    std::optional<Atom> trak, mdia;
    while (!mdia) {
        auto next = traks.next();
        if (!next) return next.error();
        if (!*next) return p;
        if ((*next)->type != fourcc("trak")) continue;
        auto media = find_child(space, **next, fourcc("mdia"));
        if (!media) return media.error();
        if (!*media) continue;
        auto sound = is_sound_track(space, **media);
        if (!sound) return sound.error();
        if (*sound) trak = **next, mdia = **media;
    }
    auto stbl = find_path(space, *mdia, {fourcc("minf"), fourcc("stbl")});
    if (!stbl) return stbl.error();
    if (!*stbl) return p;
    auto stsd = find_child(space, **stbl, fourcc("stsd"));
    if (!stsd) return stsd.error();
    SampleEntry entry;
    if (*stsd) {
        auto read = sample_entry(space, **stsd);
        if (!read) return read.error();
        entry = std::move(*read);
    }
    auto mdhd = body_at(space, *mdia, {fourcc("mdhd")});
    if (!mdhd) return mdhd.error();
    const Timing media = timing_of(*mdhd);
    p.codec = entry.codec;
    p.lossless = entry.lossless;
    p.channels = entry.channels;
    p.bits_per_sample = entry.bits_per_sample;
    p.sample_rate = entry.sample_rate ? entry.sample_rate : media.scale;
    if (!media.scale || !p.sample_rate) return p;

    // A fragmented file's samples are in its fragments: their durations and sizes count.
    std::optional<Fragments> fragments;
    if (media.duration == 0) {
        auto defaults = fragment_defaults(space, moov, *trak);
        if (!defaults) return defaults.error();
        if (*defaults) {
            auto read = read_fragments(file, **defaults);
            if (!read) return read.error();
            fragments = *read;
        }
    }
    // The media's length less the priming the edit list skips, and no longer than the
    // edit plays when it is the only one.
    uint64_t length = fragments ? fragments->duration : media.duration;
    auto elst = body_at(space, *trak, {fourcc("edts"), fourcc("elst")});
    if (!elst) return elst.error();
    if (auto edit = first_edit(*elst)) {
        length = length > edit->media_time ? length - edit->media_time : 0;
        if (edit->only && edit->duration && movie.scale) {
            const double played = double(edit->duration) * media.scale / movie.scale;
            if (played < double(length)) length = uint64_t(played + 0.5);
        }
    }
    if (length == 0) return p;
    uint64_t samples = length;
    if (media.scale != p.sample_rate) samples = uint64_t(double(length) * p.sample_rate / media.scale + 0.5);
    if (fragments) {
        set_sample_count(p, samples, fragments->cut);
        if (fragments->bytes) set_bitrate(p, fragments->bytes);
        else p.bitrate = entry.average_bitrate;
        return p;
    }

    auto stsz = body_at(space, **stbl, {fourcc("stsz")});
    if (!stsz) return stsz.error();
    uint64_t sample_entries = 0;
    const std::optional<uint64_t> audio_bytes = sample_bytes(*stsz, sample_entries);

    // A file cut short: the samples present, in proportion.
    auto stsc = body_at(space, **stbl, {fourcc("stsc")});
    if (!stsc) return stsc.error();
    auto stco = body_at(space, **stbl, {fourcc("stco")});
    if (!stco) return stco.error();
    const bool wide = stco->empty();
    auto co64 = wide ? body_at(space, **stbl, {fourcc("co64")}) : Result<ByteVec>(ByteVec());
    if (!co64) return co64.error();
    if (auto present = samples_before_end(*stsz, *stsc, wide ? *co64 : *stco, wide, file_size); present && sample_entries) {
        if (*present == 0) return p;  // nothing left to count
        set_sample_count(p, uint64_t(double(samples) * double(*present) / double(sample_entries)), true);
        if (audio_bytes) set_bitrate(p, uint64_t(double(*audio_bytes) * double(*present) / double(sample_entries)));
        return p;
    }
    set_sample_count(p, samples);
    if (audio_bytes && *audio_bytes) set_bitrate(p, *audio_bytes);
    else p.bitrate = entry.average_bitrate;
    return p;
}

}  // namespace melotag::engine::mp4
