// WAV and AIFF: the ID3v2 tag (primary) lives in an "ID3 " chunk; RIFF INFO lists and
// AIFF text chunks are read for the tag list and never rewritten.
// This folder, iff/, holds WAV and AIFF chunks and their text tags; it uses core/ and id3/.
#include <algorithm>
#include <optional>

#include "engine/core/container.h"
#include "engine/id3/v2.h"
#include "chunks.h"
#include "cue.h"
#include "text_tags.h"

namespace melotag::engine {

namespace {

constexpr std::string_view id3_chunk_id = "ID3 ";

// Some writers name the chunk in lower case; it is read, and replaced by "ID3 ".
bool is_id3_chunk(std::string_view id) { return id == id3_chunk_id || id == "id3 "; }

std::string prefix(ContainerType type) { return std::string(short_name(type)) + ": "; }

constexpr size_t wav_format_size = 16, aiff_common_size = 18;

// An 80-bit IEEE extended number, as AIFF stores its sample rate.
uint32_t extended_to_rate(const uint8_t* p) {
    const int exponent = be16(p) & 0x7FFF;
    const uint64_t mantissa = be64(p + 2);
    const int shift = 16383 + 63 - exponent;
    return shift >= 0 && shift < 64 ? uint32_t(std::min<uint64_t>(mantissa >> shift, UINT32_MAX)) : 0;
}

const IffChunk* first_chunk(const IffLayout& layout, std::string_view id) {
    for (const auto& chunk : layout.chunks) {
        if (chunk.id == id) return &chunk;
    }
    return nullptr;
}

// What a WAV format code or an AIFC compression type says of the samples. `fixed` codecs
// store every sample in the bits the format chunk gives (or in `stored_bits`, where the
// chunk gives the decoded size), so frames follow from the bytes.
struct Codec {
    std::string_view name;
    std::optional<bool> lossless;
    bool fixed = false;
    uint16_t stored_bits = 0;
};

Codec wav_codec(uint16_t code) {
    switch (code) {
        case 0x0001: return {"PCM", true, true};
        case 0x0003: return {"IEEE float", true, true};
        case 0x0006: return {"A-law", false, true};
        case 0x0007: return {"mu-law", false, true};
        case 0x0002: return {"Microsoft ADPCM", false};
        case 0x0011: return {"IMA ADPCM", false};
        case 0x0055: return {"MPEG Layer 3", false};
        default: return {};
    }
}

Codec aifc_codec(std::string_view type) {
    if (type == "NONE" || type == "twos" || type == "sowt" || type == "raw " || type == "in24" || type == "in32")
        return {"PCM", true, true};
    if (type == "fl32" || type == "FL32" || type == "fl64" || type == "FL64") return {"IEEE float", true, true};
    // The common chunk gives 16 bits, the size they decode to; each is stored in 8.
    if (type == "alaw" || type == "ALAW") return {"A-law", false, true, 8};
    if (type == "ulaw" || type == "ULAW") return {"mu-law", false, true, 8};
    if (type == "ima4") return {"IMA ADPCM", false};
    return {};
}

void set_codec(AudioProperties& properties, const Codec& codec, uint16_t bits) {
    properties.codec = std::string(codec.name);
    properties.lossless = codec.lossless;
    if (codec.fixed && bits && bits <= 255) properties.bits_per_sample = uint8_t(bits);
}

constexpr size_t wav_extensible_size = 40, aifc_common_size = 22;
constexpr uint16_t wav_extensible = 0xFFFE;

// WAV: a fixed-size codec's frames are the data's size over the block alignment; any
// other's, the fact chunk's count where there is one, else the data over the byte rate.
Status read_wav_properties(ByteSource& source, const IffLayout& layout, const IffChunk& format,
                           AudioProperties& properties) {
    auto data = source.read_vec(format.data_offset(), std::min<uint64_t>(format.size, wav_extensible_size));
    if (!data) return data.error();
    const uint8_t* p = data->data();
    properties.channels = uint8_t(std::min<uint16_t>(le16(p + 2), 255));
    properties.sample_rate = le32(p + 4);
    const uint32_t byte_rate = le32(p + 8);
    const uint16_t block_align = le16(p + 12);
    uint16_t code = le16(p);
    // Extensible: the subformat's first two bytes are the format code it stands for.
    if (code == wav_extensible && data->size() >= wav_extensible_size) code = le16(p + 24);
    const Codec codec = wav_codec(code);
    set_codec(properties, codec, le16(p + 14));

    const IffChunk* audio = first_chunk(layout, "data");
    if (!audio) return ok();
    // Where the data chunk runs past the end of the file, its frames are the ones present.
    if (codec.fixed && block_align) {
        set_sample_count(properties, audio->size / block_align, layout.audio_cut);
    } else if (const IffChunk* fact = first_chunk(layout, "fact"); fact && fact->size >= 4) {
        auto count = source.read_vec(fact->data_offset(), 4);
        if (!count) return count.error();
        if (le32(count->data())) set_sample_count(properties, le32(count->data()));
    } else if (byte_rate) {
        properties.duration_seconds = double(audio->size) / byte_rate;
        properties.duration_ms = uint64_t(audio->size) * 1000 / byte_rate;
        properties.duration_estimated = layout.audio_cut;
    }
    set_bitrate(properties, audio->size);
    return ok();
}

// AIFF: the common chunk's frame count. Where it is missing, or the sound data holds fewer
// frames than it says (a file cut short), the frames present are counted, as an estimate.
Status read_aiff_properties(ByteSource& source, const IffLayout& layout, const IffChunk& format,
                            AudioProperties& properties) {
    auto form = source.read_vec(8, 4);
    if (!form) return form.error();
    const bool aifc = has_at(*form, 0, "AIFC");
    auto data = source.read_vec(format.data_offset(), aifc && format.size >= aifc_common_size ? aifc_common_size
                                                                                            : aiff_common_size);
    if (!data) return data.error();
    const uint8_t* p = data->data();
    properties.channels = uint8_t(std::min<uint16_t>(be16(p), 255));
    properties.sample_rate = extended_to_rate(p + 8);
    const Codec codec = data->size() >= aifc_common_size ? aifc_codec(to_string(ByteView(*data).subspan(18, 4)))
                                                         : Codec{"PCM", true, true};
    const uint16_t bits = codec.stored_bits ? codec.stored_bits : be16(p + 6);
    set_codec(properties, codec, bits);

    // IMA ADPCM counts its packets of 64 samples.
    uint64_t frames = uint64_t(be32(p + 2)) * (codec.name == "IMA ADPCM" ? 64 : 1);
    bool estimated = false;
    uint64_t audio_bytes = 0;
    if (const IffChunk* sound = first_chunk(layout, "SSND"); sound && sound->size >= 8) {
        auto head = source.read_vec(sound->data_offset(), 4);
        if (!head) return head.error();
        const uint64_t skip = 8 + uint64_t(be32(head->data()));
        audio_bytes = sound->size > skip ? sound->size - skip : 0;
        const uint64_t frame_bytes = uint64_t(properties.channels) * ((bits + 7) / 8);
        if (codec.fixed && frame_bytes && (frames == 0 || frames > audio_bytes / frame_bytes)) {
            frames = audio_bytes / frame_bytes;
            estimated = true;
        }
    }
    if (frames) set_sample_count(properties, frames, estimated);
    set_bitrate(properties, audio_bytes);
    return ok();
}

Result<AudioProperties> read_properties(ByteSource& source, ContainerType type, const IffLayout& layout) {
    const bool wav = type == ContainerType::Wav;
    const IffChunk* format = first_chunk(layout, wav ? "fmt " : "COMM");
    const size_t needed = wav ? wav_format_size : aiff_common_size;
    if (!format || format->size < needed) return parse_error(prefix(type) + "no valid format chunk");
    AudioProperties properties;
    auto read = wav ? read_wav_properties(source, layout, *format, properties)
                    : read_aiff_properties(source, layout, *format, properties);
    if (!read) return read.error();
    if (properties.channels == 0) return parse_error(prefix(type) + "no channels");
    return properties;
}

// The tag in an ID3 chunk; none when the chunk holds no tag that can be read (its bytes
// then stay as they are until a new tag replaces them). A tag whose header declares more
// than the chunk holds (some writers leave its padding out of the chunk's size) is read
// from the chunk's bytes.
Result<std::optional<Tag>> read_id3_chunk(ByteSource& source, const IffChunk& chunk) {
    if (!source.contains(chunk.data_offset(), chunk.size)) return std::optional<Tag>{};
    auto head = source.read_vec(chunk.data_offset(), std::min<uint64_t>(chunk.size, id3v2_header_size));
    if (!head) return head.error();
    if (head->size() < id3v2_header_size || !has_at(*head, 0, "ID3")) return std::optional<Tag>{};
    auto size = id3v2_size_at(source, chunk.data_offset());
    const uint64_t length = size && *size ? std::min<uint64_t>(**size, chunk.size) : chunk.size;
    auto bytes = source.read_vec(chunk.data_offset(), length);
    if (!bytes) return bytes.error();
    auto tag = parse_id3v2_cut(*bytes);
    return tag ? std::optional<Tag>{std::move(*tag)} : std::optional<Tag>{};
}

// One change of the file: `length` bytes at `offset` become `bytes`.
struct Edit {
    uint64_t offset, length;
    ByteVec bytes;
};

ByteVec id3_chunk(const IffLayout& layout, ByteView tag, uint32_t size) {
    ByteVec out(id3_chunk_id.begin(), id3_chunk_id.end());
    put_iff_size(layout, out, size);
    append(out, tag);
    return out;
}

Result<std::vector<Edit>> plan_id3(const IffLayout& layout, ContainerType type, const Tag& tag) {
    std::vector<const IffChunk*> chunks;
    for (const auto& chunk : layout.chunks) {
        if (is_id3_chunk(chunk.id)) chunks.push_back(&chunk);
    }
    std::vector<Edit> edits;
    auto compact = render_id3v2(tag, 0);
    if (!compact) return compact.error();
    const IffChunk* first = chunks.empty() ? nullptr : chunks.front();
    if (compact->empty()) {
        first = nullptr;  // the tag leaves the file with every copy of it
    } else if (first && compact->size() <= first->size && first->size < UINT32_MAX) {
        // Fits: the chunk keeps its size and the tag's padding fills it.
        auto padded = render_id3v2(tag, size_t(first->size - compact->size()));
        if (!padded) return padded.error();
        ByteVec body = std::move(*padded);
        if (body.size() != first->size) {
            body = *compact;
            body.resize(first->size, 0);
        }
        edits.push_back({first->offset, chunk_header_size + first->size, id3_chunk(layout, body, uint32_t(first->size))});
    } else {
        auto grown = render_id3v2(tag, id3v2_padding);
        if (!grown) return grown.error();
        if (grown->size() > UINT32_MAX - 1) return write_error(prefix(type) + "Attempted to read/write an abnormally large amount of data");
        ByteVec chunk = id3_chunk(layout, *grown, uint32_t(grown->size()));
        if (grown->size() & 1) chunk.push_back(0);
        if (first) {
            edits.push_back({first->offset, first->end - first->offset, std::move(chunk)});
        } else {
            // A new chunk goes after the last chunk and its pad byte.
            if (layout.pad_missing) chunk.insert(chunk.begin(), 0);
            edits.push_back({layout.chunks_end, 0, std::move(chunk)});
        }
    }
    for (const IffChunk* chunk : chunks) {
        if (chunk != first) edits.push_back({chunk->offset, chunk->end - chunk->offset, {}});
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    return edits;
}

Status write_id3(ByteTarget& target, ContainerType type, const Tag& tag) {
    auto layout = walk_iff(target, type);
    if (!layout) return write_error(layout.error().text);
    auto edits = plan_id3(*layout, type, tag);
    if (!edits) return edits.error().kind == ErrorKind::Io ? edits.error() : write_error(edits.error().text);
    if (edits->empty()) return ok();
    if (layout->audio_cut) {
        // The audio chunk (the last one) gets the size it really has, so that no reader
        // takes the tag chunk after it for audio: in RF64 in ds64, its own field the marker.
        const IffChunk& audio = layout->chunks.back();
        ByteVec size;
        if (layout->ds64) {
            put_le64(size, audio.size);
            edits->insert(edits->begin(), Edit{ds64_data_size_at, 8, std::move(size)});
            size.clear();
        }
        put_iff_size(*layout, size, layout->ds64 ? ds64_size_marker : uint32_t(audio.size));
        edits->insert(edits->begin(), Edit{audio.offset + 4, 4, std::move(size)});
        std::stable_sort(edits->begin(), edits->end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    }
    int64_t growth = 0;
    for (const auto& edit : *edits) growth += int64_t(edit.bytes.size()) - int64_t(edit.length);
    const int64_t container_size = int64_t(layout->end) - 8 + growth;
    if (container_size > int64_t(UINT32_MAX) && !layout->ds64)
        return write_error(prefix(type) + "Attempted to read/write an abnormally large amount of data");
    // From the back, so the offsets of the edits still to come stay valid.
    for (auto edit = edits->rbegin(); edit != edits->rend(); ++edit) {
        Status done = edit->bytes.size() == edit->length ? target.overwrite(edit->offset, edit->bytes)
                                                         : target.replace(edit->offset, edit->length, edit->bytes);
        if (!done) return done;
    }
    if (growth == 0 && !layout->audio_cut) return ok();
    ByteVec size;
    if (layout->ds64) {
        put_le64(size, uint64_t(container_size));
        return target.overwrite(ds64_container_size_at, size);
    }
    put_iff_size(*layout, size, uint32_t(container_size));
    return target.overwrite(4, size);
}

}  // namespace

Result<ParsedFile> parse_iff(ByteSource& source, ContainerType type) {
    auto layout = walk_iff(source, type);
    if (!layout) return layout.error();
    ParsedFile file;
    file.container = type;
    auto properties = read_properties(source, type, *layout);
    if (!properties) return properties.error();
    file.properties = *properties;

    bool id3_seen = false, info_seen = false;
    std::optional<size_t> text_tag;
    const IffChunk *cue = nullptr, *labels = nullptr;
    for (const auto& chunk : layout->chunks) {
        if (is_id3_chunk(chunk.id) && !id3_seen) {
            id3_seen = true;  // a later copy is a duplicate: it goes when the tag is written
            auto tag = read_id3_chunk(source, chunk);
            if (!tag) return tag.error();
            if (*tag) file.tags.push_back(std::move(**tag));
        } else if (type == ContainerType::Wav && chunk.id == "cue " && !cue) {
            cue = &chunk;
        } else if (type == ContainerType::Wav && chunk.id == "LIST") {
            auto list_type = source.read_vec(chunk.data_offset(), std::min<uint64_t>(chunk.size, 4));
            if (!list_type) return list_type.error();
            if (has_at(*list_type, 0, "adtl") && !labels) labels = &chunk;
            if (!has_at(*list_type, 0, "INFO") || info_seen) continue;
            auto data = source.read_vec(chunk.data_offset(), chunk.size);
            if (!data) return data.error();
            info_seen = true;
            file.tags.push_back(parse_riff_info(*data));
        } else if (type == ContainerType::Aiff && is_aiff_text_chunk(chunk.id)) {
            auto data = source.read_vec(chunk.data_offset(), chunk.size);
            if (!data) return data.error();
            if (!text_tag) {
                text_tag = file.tags.size();
                file.tags.emplace_back(TagType::AiffText);
            }
            add_aiff_text(file.tags[*text_tag], chunk.id, *data);
        }
    }
    if (cue) {
        auto points = source.read_vec(cue->data_offset(), cue->size);
        if (!points) return points.error();
        ByteVec adtl;
        if (labels) {
            auto data = source.read_vec(labels->data_offset(), labels->size);
            if (!data) return data.error();
            adtl = std::move(data.value());
        }
        file.chapters = read_wav_cue(*points, adtl, file.properties.sample_rate);
    }
    return file;
}

Status write_iff_tag(ByteTarget& target, ContainerType type, const Tag& tag) {
    if (!tag.modified) return ok();  // an untouched tag keeps its bytes
    switch (tag.type) {
        case TagType::Id3v2: return write_id3(target, type, tag);
        // Kept byte-exact as read: the operations never change them.
        case TagType::RiffInfo: if (type == ContainerType::Wav) return ok(); break;
        case TagType::AiffText: if (type == ContainerType::Aiff) return ok(); break;
        default: break;
    }
    return write_error("Attempted to write a tag to a format that does not support it");
}

}  // namespace melotag::engine
