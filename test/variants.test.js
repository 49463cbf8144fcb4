'use strict';
// Files as other encoders and taggers leave them (test/fixtures/make/variants.sh): read,
// written in place and checked by python3-mutagen and ffmpeg after every write.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, python, audioMd5, needs, runTool, png } = require('./helpers');

const v = (name) => `variants/${name}`;

// The file's primary tag as mutagen reads it: ID3v2 frames (ID3v1 left out) as
// "ID" or "COMM:desc" to text (a picture's to its MIME type), or APE items to text.
const mutagenPrimary = `
import sys, json
from mutagen.id3 import ID3, ID3NoHeaderError
from mutagen.apev2 import APEv2, APENoHeaderError
from mutagen.wave import WAVE
path, kind = sys.argv[1], sys.argv[2]
out = {}
if kind == "ape":
    try:
        for key, value in APEv2(path).items():
            out[key] = str(value)
    except APENoHeaderError:
        out = None
else:
    try:
        tag = WAVE(path).tags if kind == "wav" else ID3(path, load_v1=False)
    except ID3NoHeaderError:
        tag = None
    if tag is None:
        out = None
    else:
        for frame in tag.values():
            if frame.FrameID == "APIC":
                out["APIC"] = frame.mime
                continue
            key = frame.FrameID + (":" + frame.desc if frame.FrameID == "COMM" else "")
            out[key] = "/".join(str(t) for t in frame.text)
print(json.dumps(out))
`;
const kindOf = (name) => (/\.(wv|ape|mpc)$/.test(name) ? 'ape' : name.endsWith('.wav') ? 'wav' : 'id3');
const primaryOf = (file, name) => python(mutagenPrimary, file, kindOf(name));

const playerComments = {
  'COMM:iTunNORM': ' 00000218 00000201 00001BA5',
  'COMM:iTunSMPB': ' 00000000 00000210 000003C0',
  'COMM:iTunPGAP': '0',
  'COMM:iTunes_CDDB_1': 'A1B2C3D4+12345',
  'COMM:iTunes_CDDB_IDs': '12+ABCDEF+1234',
  'COMM:iTunes_CDDB_TrackNumber': '3',
};

test('comment frames a player keeps its own data in are never the comment, and every write keeps them', needs('mutagen', 'ffmpeg'), async () => {
  const cases = [
    // [fixture, record written, comment read before, comment read after, comment frames mutagen sees after]
    ['player-comments.mp3', { title: 'New' }, undefined, undefined, playerComments],
    ['player-comments.mp3', { comment: 'Mine' }, undefined, 'Mine', { ...playerComments, 'COMM:': 'Mine' }],
    ['player-and-described.mp3', { title: 'New' }, 'Described', 'Described', { ...playerComments, 'COMM:Note': 'Described' }],
    ['player-and-described.mp3', { comment: 'Mine' }, 'Described', 'Mine', { ...playerComments, 'COMM:Note': 'Described', 'COMM:': 'Mine' }],
  ];
  for (const [name, tags, before, after, frames] of cases) {
    const label = `${name} ${JSON.stringify(tags)}`;
    assert.equal((await addon.readTags(fixture(v(name)))).comment, before, label);
    const file = tmpCopy(v(name));
    await addon.writeTags(file, tags);
    assert.equal((await addon.readTags(file)).comment, after, label);
    const seen = primaryOf(file, name);
    const comments = Object.fromEntries(Object.entries(seen).filter(([key]) => key.startsWith('COMM')));
    assert.deepEqual(comments, frames, label);
    assert.equal(audioMd5(file), audioMd5(fixture(v(name))), label);
  }
});

// The fields of the ID3v1 tag every one of these fixtures ends with, as each primary
// tag spells them.
const v1Fields = {
  id3: { TIT2: 'V1 Title', TPE1: 'V1 Artist', TALB: 'V1 Album', TDRC: '1999', TRCK: '7', 'COMM:': 'V1 comment', TCON: 'Rock' },
  ape: { Title: 'V1 Title', Artist: 'V1 Artist', Album: 'V1 Album', Year: '1999', Track: '7', Comment: 'V1 comment', Genre: 'Rock' },
};
const v1Record = { title: 'V1 Title', artists: ['V1 Artist'], album: 'V1 Album', year: 1999, genre: 'Rock', track: { no: 7 }, comment: 'V1 comment' };

test('a new primary tag starts with the fields of the other tags; those stay as they were', needs('mutagen', 'ffmpeg'), async () => {
  const cases = [
    // [fixture, record written, fields mutagen sees in the new tag (a subset for ID3v2), what we read after]
    ['v1.mp3', { genre: 'Jazz' }, { ...v1Fields.id3, TCON: 'Jazz' }, { ...v1Record, genre: 'Jazz' }],
    ['v1.mp3', { title: 'New', track: { no: 2, of: 9 } }, { ...v1Fields.id3, TIT2: 'New', TRCK: '2/9' }, { ...v1Record, title: 'New', track: { no: 2, of: 9 } }],
    // The APE tag wins over ID3v1 field by field; ID3v1 fills what APE lacks.
    ['ape-v1.mp3', { album: 'New' }, { ...v1Fields.id3, TIT2: 'Ape Title', TPE1: 'Ape Artist', TALB: 'New', TPOS: '2/3' },
      { ...v1Record, title: 'Ape Title', artists: ['Ape Artist'], album: 'New', disc: { no: 2, of: 3 } }],
    ['v1.wv', { comment: 'New' }, { ...v1Fields.ape, Comment: 'New' }, { ...v1Record, comment: 'New' }],
    ['v1.ape', { year: 2020 }, { ...v1Fields.ape, Year: '2020' }, { ...v1Record, year: 2020 }],
    ['v1.mpc', { artists: ['N1', 'N2'] }, { ...v1Fields.ape, Artist: 'N1', Artists: 'N1, N2' }, { ...v1Record, artists: ['N1', 'N2'] }],
    ['info-only.wav', { album: 'New' }, { TIT2: 'Info Title', TPE1: 'Info Artist', TDRC: '2004', TALB: 'New' },
      { title: 'Info Title', artists: ['Info Artist'], year: 2004, album: 'New' }],
  ];
  for (const [name, tags, fields, record] of cases) {
    const label = `${name} ${JSON.stringify(tags)}`;
    const before = readFixture(v(name));
    assert.equal(primaryOf(fixture(v(name)), name), null, `${label}: no primary tag to begin with`);
    assert.deepEqual(await addon.readTags(fixture(v(name))), {}, label);

    const file = tmpCopy(v(name));
    await addon.writeTags(file, tags);
    const seen = primaryOf(file, name);
    for (const [key, value] of Object.entries(fields)) assert.equal(seen[key], value, `${label}: ${key}`);
    assert.deepEqual(await addon.readTags(file), { artists: [], albumArtists: [], ...record }, label);
    // readTags still reads the primary tag only: the same through a Buffer.
    assert.deepEqual(await addon.readTagsFromBuffer(await addon.writeTagsToBuffer(before, tags)), await addon.readTags(file), label);
    const after = fs.readFileSync(file);
    if (kindOf(name) === 'id3' && name.endsWith('.mp3')) {
      // The ID3v2 tag goes in front: audio, APE and ID3v1 follow unchanged.
      assert.deepEqual(after.subarray(after.length - before.length), before, `${label}: the bytes after the new tag`);
    } else if (kindOf(name) === 'ape') {
      // The APE tag goes between the audio and the ID3v1 tag.
      assert.deepEqual(after.subarray(0, before.length - 128), before.subarray(0, -128), `${label}: the audio`);
      assert.deepEqual(after.subarray(-128), before.subarray(-128), `${label}: the ID3v1 tag`);
    }
    // ffmpeg's Musepack reader decodes an APE tag that stands before ID3v1 as audio.
    if (!name.endsWith('.mpc')) assert.equal(audioMd5(file), audioMd5(fixture(v(name))), label);
  }
});

test('a cover written into a file with only ID3v1 joins the ID3v1 fields in the new tag', needs('mutagen'), async () => {
  const file = tmpCopy(v('v1.mp3'));
  await addon.writeCoverImageToFile(file, png);
  const { image, ...fields } = await addon.readTags(file);
  assert.deepEqual(fields, { ...v1Record, artists: ['V1 Artist'], albumArtists: [] });
  assert.deepEqual(image.data, png);
  const seen = primaryOf(file, 'v1.mp3');
  for (const [key, value] of Object.entries(v1Fields.id3)) assert.equal(seen[key], value, key);
  assert.equal(seen.APIC, 'image/png');
});

// MP4: the items as mutagen reads them (texts, number pairs as [no, of], covers counted)
// and the item atoms' types in file order (mutagen reads "gnre" as a named genre).
const mutagenMp4 = `
import sys, json
from mutagen.mp4 import MP4, Atoms
path = sys.argv[1]
tags = MP4(path).tags
items = {}
for key, values in (tags or {}).items():
    if key == 'covr':
        items[key] = len(values)
    elif key in ('trkn', 'disk'):
        items[key] = [list(v) for v in values]
    else:
        items[key] = [bytes(v).decode('utf8') if isinstance(v, bytes) else str(v) for v in values]
with open(path, 'rb') as f:
    atoms = Atoms(f)
try:
    ilst = atoms.path(b'moov', b'udta', b'meta', b'ilst')[-1]
    types = [c.name.decode('latin-1') for c in ilst.children]
except KeyError:
    types = []
print(json.dumps({'items': items, 'types': types}))
`;
const mp4View = (file) => python(mutagenMp4, file);
const ffprobeTags = (file) =>
  JSON.parse(runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', file], { encoding: 'utf8' })).format.tags ?? {};

// What mutagen reads from mp4/tagged.m4a, whose items every MP4 variant holds.
const taggedItems = {
  '©nam': ['Title'], '©ART': ['Artist'], '©wrt': ['Composer'], '©alb': ['Album'], '©gen': ['Genre'],
  trkn: [[3, 12]], disk: [[1, 2]], '©day': ['1999'], '----:com.apple.iTunes:ARTISTS': ['A, B'],
  '----:org.example:MOOD': ['calm'], covr: 2, '©cmt': ['Comment'], aART: ['Album Artist'],
};
const taggedTypes = ['©nam', '©ART', '©wrt', '©alb', '©gen', 'trkn', 'disk', '©day', '----', '----', 'covr', '©cmt', 'aART'];
const withType = (types, from, to) => types.flatMap((t) => (t === from ? to : [t]));

// [fixture, genre read, items mutagen sees, item atom types, free space for a small change in place]
const mp4Variants = [
  ['qt-meta.m4a', 'Genre', taggedItems, taggedTypes, true],
  ['qt-meta-no-hdlr.m4a', 'Genre', taggedItems, taggedTypes, true],
  ['meta-no-hdlr.m4a', 'Genre', taggedItems, taggedTypes, true],
  ['odd-types.m4a', 'Genre', { ...taggedItems, '\x00\x00\x00\x01': ['keyed value'] }, [...taggedTypes, '\x00\x00\x00\x01'], true],
  ['ilst-last.m4a', 'Genre', taggedItems, taggedTypes, false],
  ['open-ended.m4a', 'Genre', taggedItems, taggedTypes, false],
  ['ilst-last-faststart.m4a', 'Genre', taggedItems, taggedTypes, false],
  ['gnre.m4a', 'Rock', { ...taggedItems, '©gen': ['Rock'] }, withType(taggedTypes, '©gen', ['gnre']), true],
  ['gnre-and-named.m4a', 'Genre', { ...taggedItems, '©gen': ['Metal', 'Genre'] }, withType(taggedTypes, '©gen', ['gnre', '©gen']), true],
  ['gnre-out-of-range.m4a', undefined, { ...taggedItems, '©gen': undefined }, withType(taggedTypes, '©gen', ['gnre']), true],
];
const defined = (o) => Object.fromEntries(Object.entries(o).filter(([, value]) => value !== undefined));

test('MP4 variants read like the file they were made from, by path and by Buffer', async () => {
  const { genre, ...tagged } = await addon.readTags(fixture('mp4/tagged.m4a'));
  for (const [name, genreRead] of mp4Variants) {
    const record = await addon.readTags(fixture(v(name)));
    assert.deepEqual(record, defined({ ...tagged, genre: genreRead }), name);
    assert.deepEqual(await addon.readTagsFromBuffer(readFixture(v(name))), record, name);
  }
});

test('MP4 variants take a small change, a large one and clearing, as mutagen and ffprobe see', needs('mutagen', 'ffmpeg', 'ffprobe'), async () => {
  const long = 'c'.repeat(5000);
  for (const [name, genreRead, items, types, roomy] of mp4Variants) {
    const file = tmpCopy(v(name));
    const before = readFixture(v(name));
    const audio = audioMd5(file);

    // A small change: everything else as it was, in the free space where there is some.
    await addon.writeTags(file, { title: 'New title' });
    let seen = mp4View(file);
    assert.deepEqual(seen.items, defined({ ...items, '©nam': ['New title'] }), `${name}: items after a small change`);
    // (A written item moves to the end of the list.)
    assert.deepEqual(seen.types.sort(), [...types].sort(), `${name}: atoms after a small change`);
    assert.equal((await addon.readTags(file)).genre, genreRead, name);
    assert.equal(ffprobeTags(file).title, 'New title', name);
    if (roomy) assert.equal(fs.statSync(file).size, before.length, `${name}: written in place`);
    assert.equal(audioMd5(file), audio, name);

    // A change larger than any free space, with a genre: the index gives way to the name.
    await addon.writeTags(file, { comment: long, genre: 'Jazz' });
    seen = mp4View(file);
    assert.deepEqual(seen.items, { ...defined(items), '©nam': ['New title'], '©cmt': [long], '©gen': ['Jazz'] }, `${name}: items after a large change`);
    assert.deepEqual(seen.types.filter((t) => t === 'gnre' || t === '©gen'), ['©gen'], `${name}: one genre atom`);
    assert.deepEqual([ffprobeTags(file).comment, ffprobeTags(file).genre], [long, 'Jazz'], name);
    assert.equal((await addon.readTags(file)).genre, 'Jazz', name);
    assert.equal(audioMd5(file), audio, name);

    await addon.clearTags(file);
    assert.deepEqual(mp4View(file), { items: {}, types: [] }, `${name}: cleared`);
    assert.equal(ffprobeTags(file).title, undefined, name);
    assert.equal(audioMd5(file), audio, name);
  }
});

test('MP4 atoms whose types are no text stay byte for byte through writes', async () => {
  const before = readFixture(v('odd-types.m4a'));
  const topLevel = before.subarray(28, 36);
  const inUdta = Buffer.concat([Buffer.from('00000010', 'hex'), Buffer.from('01ff007f', 'hex'), Buffer.from('\x00opaque\xff', 'latin1')]);
  assert.ok(before.includes(inUdta) && topLevel.toString('latin1', 4) === '\x7f\x00\x80\xa9');
  for (const tags of [{ title: 'T' }, { comment: 'c'.repeat(5000) }]) {
    const after = await addon.writeTagsToBuffer(before, tags);
    assert.deepEqual(after.subarray(28, 36), topLevel, JSON.stringify(tags).slice(0, 20));
    assert.ok(after.includes(inUdta), JSON.stringify(tags).slice(0, 20));
  }
  const cleared = await addon.clearTagsToBuffer(before);
  assert.ok(cleared.includes(inUdta));
});

test('a genre index out of range is no genre and goes back byte for byte', async () => {
  const before = readFixture(v('gnre-out-of-range.m4a'));
  const gnre = before.subarray(before.indexOf('gnre') - 4, before.indexOf('gnre') + 22);
  assert.equal(gnre.readUInt32BE(0), 26);
  const after = await addon.writeTagsToBuffer(before, { title: 'T' });
  assert.ok(after.includes(gnre));
  assert.equal((await addon.readTagsFromBuffer(after)).genre, undefined);
});
