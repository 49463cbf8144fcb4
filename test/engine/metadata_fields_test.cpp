// The field table through each primary tag format: every field written, saved into a
// file, parsed back and read as the same value; several values stay apart; null removes;
// items no field names survive.
#include "check.h"
#include "engine/id3/v2.h"
#include "engine_helpers.h"
#include "lib/metadata_fields.h"
#include "util/field_table.h"

using namespace melotag;
using engine::ContainerType;
using engine::Tag;
using engine::TagType;

namespace {

// One row per format under test: the fixture to rewrite, the container that writes it and the tag
// type looked up after parsing. The loops below run over the rows, so a new format needs only a
// new row. Rows that aren't ID3v2 leave the version at 4.
struct Format {
    const char* name;
    const char* fixture;
    ContainerType container;
    TagType type;
    uint8_t id3v2_version = 4;
};

const Format formats[] = {
    {"ID3v2.4", "mpeg/plain.mp3", ContainerType::Mpeg, TagType::Id3v2, 4},
    {"ID3v2.3", "mpeg/plain.mp3", ContainerType::Mpeg, TagType::Id3v2, 3},
    {"APE", "ape/plain.wv", ContainerType::WavPack, TagType::Ape},
    {"Vorbis Comment", "vorbis/plain.flac", ContainerType::Flac, TagType::VorbisComment},
    {"MP4", "mp4/plain.m4a", ContainerType::Mp4, TagType::Mp4Ilst},
};

// A value for every row, different per row so a value read from the wrong item shows.
FieldValue sample(size_t row) {
    // `row` must be a valid index into the field table. The value depends on nothing else, so the
    // tests call this again to work out what they expect to read.
    const FieldRow& r = field_table()[row];
    FieldValue v;
    const std::string name(r.name);
    switch (r.kind) {
        // The dates must agree with the years under Number, 2021-07-04 with 2021 and 1999-02-03
        // with 1999, because the year can share the date's item and 2.3 cuts the original date to
        // its year.
        case FieldKind::Text:
            // URL frames hold Latin-1; the others any text.
            v.text = r.name == "date"           ? "2021-07-04"
                     : r.name == "originalDate" ? "1999-02-03"
                     : r.name == "website"      ? "https://example.org/" + name + "/caf\xC3\xA9"
                                                : "v " + name + " \xC3\xA9";
            break;
        // The comma inside the first value shows whether a reader splits at commas: two values
        // must come back, not three.
        case FieldKind::List: v.texts = {"one, " + name, "two " + name}; break;
        case FieldKind::Number:
            v.number = r.name == "year" ? 2021 : r.name == "originalYear" ? 1999 : r.name == "rating" ? 4 : uint32_t(row + 1);
            break;
        case FieldKind::Pair: v.pair = {uint32_t(row), uint32_t(row + 10)}; break;
        case FieldKind::Boolean: v.flag = true; break;
    }
    return v;
}

// Compares just the member that the row's kind uses, so an expected value may leave the others at
// their defaults.
bool same(const FieldRow& r, const FieldValue& a, const FieldValue& b) {
    switch (r.kind) {
        case FieldKind::Text: return a.text == b.text;
        case FieldKind::List: return a.texts == b.texts;
        case FieldKind::Number: return a.number == b.number;
        case FieldKind::Pair: return a.pair.no == b.pair.no && a.pair.of == b.pair.of;
        case FieldKind::Boolean: return a.flag == b.flag;
    }
    return false;
}

// Returns a copy, because the parsed file ends with this function. If the tag is missing, the
// check fails and an empty tag of the same type lets the caller go on.
Tag parse_primary(const engine::ByteVec& bytes, TagType type) {
    auto file = engine_helpers::parsed(bytes);
    const Tag* tag = engine_helpers::find(file, type);
    CHECK(tag != nullptr);
    return tag ? *tag : Tag(type);
}

// Each call starts from the untouched fixture, not from an earlier result, so items of an earlier
// save reach the new file only if `tag` still holds them. A failed write is recorded and gives
// empty bytes.
engine::ByteVec save(const Format& format, const Tag& tag) {
    auto written = engine_helpers::written(engine_helpers::read_fixture(format.fixture), format.container, tag);
    CHECK(bool(written));
    return written ? *written : engine::ByteVec();
}

// The result points into `read`, so keep that object alive while using it and don't pass a
// temporary. Null means no entry was read for the name.
const FieldValue* field_of(const MetadataFields& read, std::string_view name) {
    for (const auto& entry : read.fields)
        if (field_table()[entry.row].name == name) return &*entry.value;
    return nullptr;
}

// Every field the format has an item for; the others are refused (below).
ChangesRecord every_field(const Format& format) {
    ChangesRecord changes;
    changes.id3v2_version = format.id3v2_version;
    // The fields are picked by the version 4 column even for the 2.3 row, while the test that
    // reads them back looks in the column of the row's own version.
    const auto column = *column_for(format.type, 4);
    for (size_t i = 0; i < field_table().size(); ++i)
        if (!field_key(field_table()[i], column).empty()) changes.fields.push_back({i, sample(i)});
    return changes;
}

}  // namespace

TEST_CASE("every field the format has a place for is written and read back") {
    for (const auto& format : formats) {
        std::fprintf(stderr, "  format: %s\n", format.name);
        Tag tag(format.type);
        CHECK(bool(apply_metadata_changes(every_field(format), tag)));
        const auto read = read_metadata_fields(parse_primary(save(format, tag), format.type), true);
        const auto column = *column_for(format.type, format.id3v2_version);
        for (size_t i = 0; i < field_table().size(); ++i) {
            const FieldRow& row = field_table()[i];
            // Null here is a failure only for a field with a place in this version's column.
            const FieldValue* value = field_of(read, row.name);
            const bool placed = !field_key(row, column).empty();
            // The year shares the date's item where the format has no year of its own.
            const bool shares_date =
                row.name == "year" && field_key(row, column) == field_key(field_table()[*field_index("date")], column);
            // A field without a place must be absent from the result, not present with an empty
            // value.
            if (!placed) {
                CHECK(value == nullptr);
                continue;
            }
            // Date and year are both in the change set. Where they share an item, the date must
            // still come back whole as 2021-07-04, and the year is read from it as 2021.
            FieldValue expected = shares_date ? FieldValue{{}, {}, 2021, {}, false} : sample(i);
            // 2.3 keeps only the original year, and several values joined with '/', which read
            // back as one: a '/' in a 2.3 text is part of it.
            if (format.id3v2_version == 3 && row.name == "originalDate") expected.text = "1999";
            // The people list (IPLS) keeps each name apart in 2.3 as well.
            if (format.id3v2_version == 3 && row.kind == FieldKind::List && !row.id3v24.starts_with("TIPL:") && row.id3v24 != "TMCL")
                expected.texts = {expected.texts[0] + "/" + expected.texts[1]};
            // The check itself doesn't tell which row of the loop failed, so the name is printed
            // first.
            if (!value || !same(row, *value, expected)) std::fprintf(stderr, "    field %s\n", std::string(row.name).c_str());
            CHECK(value && same(row, *value, expected));
        }
    }
}

TEST_CASE("several values stay apart as each format stores them; null removes; other items stay") {
    const size_t composers = *field_index("composers");
    ChangesRecord set;
    FieldValue two;
    // Two values, the first with a comma of its own, so neither joining nor splitting at commas
    // goes unnoticed.
    two.texts = {"A, B", "C"};
    set.fields.push_back({composers, two});
    set.native.push_back({"TXXX:FOO", std::string("kept"), std::nullopt});
    // ID3v2.4: one frame, NUL-separated; 2.3: one frame, UTF-16, '/'-joined.
    for (uint8_t version : {uint8_t(4), uint8_t(3)}) {
        Tag tag(TagType::Id3v2);
        set.id3v2_version = version;
        CHECK(bool(apply_metadata_changes(set, tag)));
        auto rendered = engine::render_id3v2(tag, 0);
        // Byte 3 of an ID3v2 tag, right after "ID3", is the major version.
        CHECK(rendered && (*rendered)[3] == version);
        const std::string bytes = rendered ? engine::to_string(*rendered) : std::string();
        // The size 7 counts the encoding byte, "A, B", a NUL and "C". As UTF-16 the joined text
        // takes 15: encoding byte, two-byte mark and six two-byte characters. The literals are
        // split before the A because it would otherwise be read as a digit of the hex escape.
        if (version == 4) CHECK(bytes.find(std::string("TCOM\0\0\0\x07\0\0\x03" "A, B\0C", 15)) != std::string::npos);
        else CHECK(bytes.find(std::string("TCOM\0\0\0\x0F\0\0\x01\xFF\xFE" "A\0,\0 \0B\0/\0C\0", 25)) != std::string::npos);
    }
    for (const auto& format : formats) {
        // 2.3 joins the two values into one, so the comparison with `two.texts` can't hold there.
        if (format.type == TagType::Id3v2 && format.id3v2_version == 3) continue;
        std::fprintf(stderr, "  format: %s\n", format.name);
        ChangesRecord changes = set;
        changes.id3v2_version = format.id3v2_version;
        // Each format spells a free-form key its own way, and the same spelling is looked for
        // after reading.
        changes.native = {{format.type == TagType::Id3v2 ? "TXXX:FOO" : format.type == TagType::Mp4Ilst ? "----:com.apple.iTunes:FOO" : "FOO",
                           std::string("kept"), std::nullopt}};
        Tag tag(format.type);
        CHECK(bool(apply_metadata_changes(changes, tag)));
        // Not const, since the removal below is applied to this parsed tag and not to the one
        // built above.
        Tag back = parse_primary(save(format, tag), format.type);
        auto read = read_metadata_fields(back, false);
        const FieldValue* value = field_of(read, "composers");
        CHECK(value && value->texts == two.texts);
        ChangesRecord remove;
        // A field without a value asks for removal.
        remove.fields.push_back({composers, std::nullopt});
        CHECK(bool(apply_metadata_changes(remove, back)));
        auto after = read_metadata_fields(parse_primary(save(format, back), format.type), false);
        CHECK(field_of(after, "composers") == nullptr);
        bool kept = false;
        for (const auto& entry : after.native) kept |= entry.key == changes.native[0].key && entry.text == "kept";
        CHECK(kept);
    }
}

TEST_CASE("a field the format has no item for is refused, naming it; removing it is no change") {
    for (std::string_view name : {"rating", "encoder", "website"}) {
        ChangesRecord changes;
        changes.fields.push_back({*field_index(name), sample(*field_index(name))});
        Tag tag(TagType::Mp4Ilst);
        auto applied = apply_metadata_changes(changes, tag);
        CHECK(!applied);
        if (!applied)
            CHECK(applied.error().text == "Failed to write audio to buffer: Mp4: the format has no item for the field `" + std::string(name) + "`");
        // The same tag is used again after the refusal, now with a removal of the field.
        changes.fields = {{*field_index(name), std::nullopt}};
        CHECK(bool(apply_metadata_changes(changes, tag)));
    }
}

TEST_CASE("a 2.3 list joined with '/' reads back as one value, and a 2.4 rewrite keeps it whole") {
    const Format mp3{"MPEG", "mpeg/plain.mp3", ContainerType::Mpeg, TagType::Id3v2, 3};
    ChangesRecord as23;
    as23.id3v2_version = 3;
    FieldValue two;
    two.texts = {"A", "B"};
    as23.fields.push_back({*field_index("genres"), two});
    Tag tag(TagType::Id3v2);
    CHECK(bool(apply_metadata_changes(as23, tag)));
    Tag v23 = parse_primary(save(mp3, tag), TagType::Id3v2);
    CHECK(v23.version == 3);
    // This record names no ID3v2 version, and applying it to the 2.3 tag must lead to a 2.4 file.
    ChangesRecord title;
    FieldValue text;
    text.text = "T";
    title.fields.push_back({*field_index("title"), text});
    CHECK(bool(apply_metadata_changes(title, v23)));
    Tag v24 = parse_primary(save(mp3, v23), TagType::Id3v2);
    CHECK(v24.version == 4);
    const auto read = read_metadata_fields(v24, false);
    const FieldValue* genres = field_of(read, "genres");
    // One value "A/B", not "A" and "B": the slash could belong to the text, so the rewrite mustn't
    // split it.
    CHECK(genres && genres->texts == std::vector<std::string>{"A/B"});
}
