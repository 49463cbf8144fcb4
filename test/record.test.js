'use strict';
// The record readMetadata gives, a row per fault it once had, each with its small fixture
// (test/fixtures/make/record.sh): the merged view of all of a file's tags, every value of a
// field, keys matched without regard to case where the format does, values cleaned of what
// writers leave. Each row's value is also read by an independent reader where one reads it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, tmpCopy, python, needs, runTool } = require('./helpers');

// The texts mutagen finds under one key (ID3 frame, Vorbis field, APE item, MP4 atom, ASF
// attribute; ID3v1 reads in as ID3 frames; 'APE:' reads the APE tag of any file).
const mutagenTexts = String.raw`
import sys, json, mutagen
from mutagen.apev2 import APEv2
key = sys.argv[2]
# An APE tag at the end of an MP3 is none of mutagen.File's.
f = APEv2(sys.argv[1]) if key.startswith('APE:') else mutagen.File(sys.argv[1])
key = key[4:] if key.startswith('APE:') else key
def texts(v):
    if hasattr(v, 'people'): return [t for pair in v.people for t in pair]
    if hasattr(v, 'text'): return [v.text] if isinstance(v.text, str) else [str(t) for t in v.text]
    if hasattr(v, 'kind'): return list(v)
    out = []
    for x in (v if isinstance(v, list) else [v]):
        x = getattr(x, 'value', x)
        out.append(x.decode() if isinstance(x, bytes) else str(x))
    return out
tags = f if isinstance(f, APEv2) else f.tags
found = [t for k in tags.keys() if k == key for t in texts(tags[k])] if tags else []
print(json.dumps(found))
`;

function ffprobeTag(file, key) {
  const out = runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(out).format.tags?.[key];
}

const rows = [
  // One record from all of a file's tags.
  { fault: 'ID3v1 alone gives its fields', file: 'mpeg/v1only.mp3', fields: { title: 'Only V1', artist: 'V1 Artist' },
    tagTypes: ['ID3v1'], otherTags: [{ type: 'ID3v1', native: ['TITLE', 'ARTIST'], pictures: [] }], mutagen: ['TIT2', ['Only V1']] },
  { fault: 'APE alone at the end of an MP3 gives its fields', file: 'record/ape-only.mp3', fields: { title: 'Ape Only' },
    tagTypes: ['APE'], otherTags: [{ type: 'APE', native: ['Title'], pictures: [] }], mutagen: ['APE:Title', ['Ape Only']] },
  { fault: 'RIFF INFO alone gives its fields', file: 'iff/info.wav', fields: { title: 'Info Title', artist: 'Info Artist' },
    otherTags: [{ type: 'RIFF INFO', native: ['IART', 'INAM'], pictures: [] }], ffprobe: ['title', 'Info Title'] },
  { fault: 'AIFF text chunks alone give their fields', file: 'iff/text.aiff',
    fields: { title: 'Text Name', artist: 'Text Author', comment: 'An annotation', copyright: '2001 Someone' },
    otherTags: [{ type: 'AIFF text', native: ['NAME', 'AUTH', '(c) ', 'ANNO'], pictures: [] }] },
  { fault: 'each field from the first tag that has it: ID3v2, then APE, then ID3v1', file: 'record/layers.mp3',
    fields: { title: 'V2 Title', artist: 'Ape Artist', album: 'Ape Album', date: '1999', year: 1999, genres: ['Rock'], track: { no: 3 } },
    tagTypes: ['ID3v2.4', 'APE', 'ID3v1'], tags: { title: 'V2 Title', artists: [], albumArtists: [] }, native: ['TIT2'],
    otherTags: [
      { type: 'APE', native: ['Album', 'Artist', 'Custom Note', 'Cover Art (Front)'], pictures: [['front cover', 'front.jpg', 22]] },
      { type: 'ID3v1', native: ['TITLE', 'ARTIST', 'ALBUM', 'YEAR', 'TRACK', 'GENRE'], pictures: [] },
    ],
    mutagen: ['APE:Custom Note', ['Kept in APE']] },
  { fault: 'the year from a Vorbis DATE', file: 'record/date-only.flac', fields: { date: '2004-05-06', year: 2004 },
    mutagen: ['date', ['2004-05-06']] },
  { fault: "a player's own COMM frames are no comment", file: 'record/itunes-comment.mp3', absent: ['comment'],
    mutagen: ['COMM:iTunNORM:eng', [' 00000218 00000201']] },
  // Every value of a field.
  { fault: 'repeated Vorbis fields are every value', file: 'record/several.flac',
    fields: { isrc: ['AA1', 'BB2'], label: ['Label A', 'Label B'], catalogNumber: ['C1', 'C2'], barcode: ['111', '222'],
      producer: ['P1', 'P2'], engineer: ['E1', 'E2'], conductor: ['K1', 'K2'], media: ['CD', 'Vinyl'],
      language: ['eng', 'fra'], script: ['Latn', 'Cyrl'] },
    mutagen: ['isrc', ['AA1', 'BB2']] },
  { fault: 'TXXX descriptions in another case', file: 'record/artists-case.mp3', fields: { artists: ['A', 'B'] },
    mutagen: ['TXXX:Artists', ['A', 'B']] },
  { fault: 'MP4 freeform names in another case', file: 'record/freeform-case.m4a',
    fields: { artists: ['A', 'B'], replayGain: { trackGain: '-6.50 dB' } },
    mutagen: ['----:com.apple.iTunes:replaygain_track_gain', ['-6.50 dB']] },
  { fault: 'ASF attribute names in another case', file: 'record/attribute-case.wma',
    fields: { mood: 'Calm', replayGain: { trackGain: '-3.00 dB' } }, mutagen: ['wm/mood', ['Calm']] },
  { fault: 'performers from 2.3\'s one people list, apart from the producers and engineers', file: 'record/musicians-v23.mp3',
    fields: { performers: ['G (guitar)', 'V (vocals)'], producer: ['P'], engineer: ['E'] },
    mutagen: ['TIPL', ['producer', 'P', 'guitar', 'G', 'vocals', 'V', 'engineer', 'E']] },
  { fault: 'repeated Vorbis PERFORMER fields', file: 'record/several.flac', fields: { performers: ['Ann (piano)', 'Bob'] },
    mutagen: ['performer', ['Ann (piano)', 'Bob']] },
  { fault: "a '/' in ID3v2.3 text is part of the value", file: 'record/slash-v23.mp3',
    fields: { artist: 'AC/DC', composers: ['Lennon/McCartney'], genres: ['Singer / Songwriter'] },
    mutagen: ['TCOM', ['Lennon/McCartney']] },
  // Cleaning.
  { fault: 'trailing NULs, an empty TCON and a TYER of zeros', file: 'record/unclean.mp3',
    fields: { title: 'Unclean', comment: 'A comment', lyrics: 'Some words' }, absent: ['genres', 'date', 'year'],
    mutagen: ['USLT::eng', ['Some words']] },
  { fault: 'a Vorbis RATING on the scale of 0 to 100 is stars', file: 'record/rating100.flac', fields: { rating: 4 },
    mutagen: ['rating', ['80']] },
  { fault: 'an APE Rating on the scale of 0 to 100 is stars', file: 'record/rating100.wv', fields: { rating: 3 },
    mutagen: ['Rating', ['60']] },
];

for (const row of rows) {
  const tools = row.mutagen ? ['mutagen'] : row.ffprobe ? ['ffprobe'] : [];
  test(`readMetadata: ${row.fault}`, needs(...tools), async () => {
    const file = fixture(row.file);
    const record = await addon.readMetadata(file);
    for (const [name, value] of Object.entries(row.fields ?? {})) assert.deepEqual(record.fields[name], value, name);
    for (const name of row.absent ?? []) assert.equal(record.fields[name], undefined, name);
    if (row.tagTypes) assert.deepEqual(record.tagTypes, row.tagTypes);
    if (row.tags) assert.deepEqual(record.tags, row.tags, 'readTags keeps to the primary tag');
    if (row.native) assert.deepEqual(record.native.map((n) => n.key), row.native, 'native stays the primary tag\'s');
    if (row.otherTags) {
      const other = record.otherTags.map((t) => ({ type: t.type, native: t.native.map((n) => n.key),
        pictures: t.pictures.map((p) => [p.type, p.description, p.data.length]) }));
      assert.deepEqual(other, row.otherTags, 'the other tags keep their own items and pictures');
      const lean = await addon.readMetadata(file, { pictures: false });
      assert.deepEqual(lean.otherTags.flatMap((t) => t.pictures.map((p) => [p.data, p.size])),
        record.otherTags.flatMap((t) => t.pictures.map((p) => [undefined, p.size])), 'pictures: false leaves their bytes out');
    } else {
      // Every tag but the primary one, in file order.
      const types = record.otherTags.map((t) => t.type);
      assert.ok(record.tagTypes.length - types.length <= 1, `${types} of ${record.tagTypes}`);
      assert.deepEqual(types, record.tagTypes.filter((t) => types.includes(t)));
    }
    const fromBuffer = await addon.readMetadataFromBuffer(fs.readFileSync(file));
    assert.deepEqual(fromBuffer.fields, record.fields);
    assert.deepEqual(fromBuffer.otherTags, record.otherTags);
    if (row.mutagen) assert.deepEqual(python(mutagenTexts, file, row.mutagen[0]), row.mutagen[1]);
    if (row.ffprobe) assert.equal(ffprobeTag(file, row.ffprobe[0]), row.ffprobe[1]);
  });
}

test('readTags keeps to the primary tag: a file with only ID3v1, APE, RIFF INFO or AIFF text reads as {}', async () => {
  for (const file of ['mpeg/v1only.mp3', 'record/ape-only.mp3', 'iff/info.wav', 'iff/text.aiff'])
    assert.deepEqual(await addon.readTags(fixture(file)), {}, file);
});

// Writes: a list whole, in the format's own way of keeping values apart; the item read in
// another case replaced, not doubled.
const writes = [
  { fault: 'a list of ISRCs is written whole (FLAC)', file: 'vorbis/plain.flac', fields: { isrc: ['AA1', 'BB2'] },
    mutagen: ['isrc', ['AA1', 'BB2']] },
  { fault: 'a list of labels is written whole (MP4 freeform)', file: 'mp4/plain.m4a', fields: { label: ['L1', 'L2'] },
    mutagen: ['----:com.apple.iTunes:LABEL', ['L1', 'L2']] },
  { fault: 'a list of producers is written whole (ID3v2.4 people list)', file: 'mpeg/plain.mp3',
    fields: { producer: ['P1', 'P2'], mixer: ['M1'] }, mutagen: ['TIPL', ['producer', 'P1', 'producer', 'P2', 'mix', 'M1']] },
  { fault: 'performers are written by instrument (ID3v2.4 musician list)', file: 'mpeg/plain.mp3',
    fields: { performers: ['Ann (piano)', 'Bob'] }, mutagen: ['TMCL', ['piano', 'Ann', '', 'Bob']] },
  { fault: 'a list written as ID3v2.3 is joined with "/" and reads back as one value', file: 'mpeg/plain.mp3',
    fields: { isrc: ['AA1', 'BB2'] }, options: { id3v2Version: 3 }, back: { isrc: ['AA1/BB2'] }, mutagen: ['TSRC', ['AA1/BB2']] },
  { fault: 'an MP4 freeform item read in another case is replaced', file: 'record/freeform-case.m4a',
    fields: { replayGain: { trackGain: '-1.00 dB' } }, mutagen: ['----:com.apple.iTunes:replaygain_track_gain', []] },
];

for (const row of writes) {
  test(`writeMetadata: ${row.fault}`, needs('mutagen'), async () => {
    const file = tmpCopy(row.file);
    await addon.writeMetadata(file, { fields: row.fields }, row.options);
    const { fields } = await addon.readMetadata(file);
    for (const [name, value] of Object.entries(row.back ?? row.fields)) assert.deepEqual(fields[name], value, name);
    const [key, texts] = row.mutagen;
    const found = python(mutagenTexts, file, key);
    assert.deepEqual(found, texts);
  });
}

test('writeMetadata refuses a field the format has no item for, naming the field and the format', async () => {
  const file = tmpCopy('mp4/plain.m4a');
  const before = fs.readFileSync(file);
  for (const [name, value] of [['rating', 4], ['encoder', 'x'], ['website', 'https://example.org/']]) {
    await assert.rejects(addon.writeMetadata(file, { fields: { title: 'T', [name]: value } }), {
      code: 'GenericFailure',
      message: `Failed to write audio to buffer: Mp4: the format has no item for the field \`${name}\``,
    });
  }
  assert.deepEqual(fs.readFileSync(file), before);
  // Removing it changes nothing else.
  await addon.writeMetadata(file, { fields: { rating: null, title: 'T' } });
  assert.equal((await addon.readMetadata(file)).fields.title, 'T');
});

test('writeMetadata that makes the primary tag fills it from the other tags first, as writeTags does', needs('mutagen'), async () => {
  const file = tmpCopy('mpeg/v1only.mp3');
  await addon.writeMetadata(file, { fields: { album: 'New Album' } });
  assert.deepEqual(await addon.readTags(file), { title: 'Only V1', artists: ['V1 Artist'], album: 'New Album', albumArtists: [] });
  const { tagTypes, native } = await addon.readMetadata(file);
  assert.deepEqual(tagTypes, ['ID3v2.4', 'ID3v1']);
  assert.deepEqual(native.filter((n) => n.key === 'TIT2'), [{ key: 'TIT2', value: 'Only V1' }], 'the title is in the new ID3v2 tag');
  assert.deepEqual(python(mutagenTexts, file, 'TALB'), ['New Album']);
});

test('a native TXXX key replaces the frames of its description in any case', needs('mutagen'), async () => {
  const file = tmpCopy('record/artists-case.mp3');
  await addon.writeMetadata(file, { native: [{ key: 'TXXX:ARTISTS', value: 'X' }, { key: 'TXXX:ARTISTS', value: 'Y' }] });
  const { fields, native } = await addon.readMetadata(file);
  assert.deepEqual(fields.artists, ['X', 'Y']);
  assert.deepEqual(native.filter((n) => /^TXXX:/i.test(n.key)).map((n) => n.value), ['X', 'Y']);
  assert.deepEqual(python(mutagenTexts, file, 'TXXX:Artists'), []);
});
