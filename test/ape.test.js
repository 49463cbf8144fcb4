'use strict';
// Monkey's Audio, Musepack and WavPack end to end: the APE tag written and read by path
// and by Buffer, checked against python3-mutagen, the decoders and the bytes outside it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, python, audioMd5, needs, runTool, sha256, png, jpeg, fullRecord } = require('./helpers');

const ap = (name) => `ape/${name}`;

// The APE items as mutagen reads them: text values as lists, binary values by digest.
const mutagenItems = `
import sys, json, hashlib
from mutagen.apev2 import APEv2, APENoHeaderError, BINARY, TEXT
try:
    tag = APEv2(sys.argv[1])
except APENoHeaderError:
    print("null"); sys.exit()
items = {}
for key, value in tag.items():
    items[key] = list(value) if value.kind == TEXT else {"sha": hashlib.sha256(value.value).hexdigest()}
print(json.dumps(items))
`;
const itemsOf = (file) => python(mutagenItems, file);

// The parts of a file: a leading ID3v2 tag, the audio, the APE tag and an ID3v1 tag.
function parts(bytes) {
  let start = 0;
  if (bytes.toString('latin1', 0, 3) === 'ID3') {
    start = 10 + (((bytes[6] & 127) << 21) | ((bytes[7] & 127) << 14) | ((bytes[8] & 127) << 7) | (bytes[9] & 127));
  }
  let end = bytes.length;
  const id3v1 = end >= 128 && bytes.toString('latin1', end - 128, end - 125) === 'TAG' ? bytes.subarray(end - 128) : null;
  if (id3v1) end -= 128;
  let ape = null;
  if (end >= 32 && bytes.toString('latin1', end - 32, end - 24) === 'APETAGEX') {
    const size = bytes.readUInt32LE(end - 20) + (bytes.readUInt32LE(end - 12) & 0x80000000 ? 32 : 0);
    ape = bytes.subarray(end - size, end);
    end -= size;
  }
  return { id3v2: bytes.subarray(0, start), audio: bytes.subarray(start, end), ape, id3v1 };
}

// Item keys and flags straight from the bytes, for what mutagen does not show.
function apeFlags(bytes) {
  const { ape } = parts(bytes);
  if (!ape) return null;
  const flags = {};
  let at = ape.toString('latin1', 0, 8) === 'APETAGEX' ? 32 : 0;
  for (let n = ape.readUInt32LE(ape.length - 16); n > 0; n--) {
    const size = ape.readUInt32LE(at);
    const nul = ape.indexOf(0, at + 8);
    flags[ape.toString('latin1', at + 8, nul)] = ape.readUInt32LE(at + 4);
    at = nul + 1 + size;
  }
  return flags;
}

// Every field, with a title beyond the Basic Multilingual Plane.
const record = fullRecord;

const recordItems = {
  Title: [record.title],
  Artist: ['A'],
  Artists: ['A, B'],
  Album: ['Album'],
  Year: ['2023'],
  Genre: ['Genre'],
  Track: ['3/12'],
  Disc: ['1/2'],
  'Album Artist': ['X, Y'],
  Comment: ['Comment'],
  'Cover Art (Front)': { sha: sha256(Buffer.concat([Buffer.from('cover\0'), png])) },
};

const fixtureRecord = {
  title: 'Fixture Title',
  artists: ['A', 'B'],
  album: 'Fixture Album',
  year: 2001,
  genre: 'Rock',
  track: { no: 3, of: 12 },
  albumArtists: ['Album Band'],
  comment: 'Fixture comment',
  disc: { no: 1, of: 2 },
};

// Each decoder that proves the audio survived a change.
function decodesAlike(name, file) {
  assert.equal(audioMd5(file), audioMd5(fixture(ap(name))), `${name}: decoded audio`);
  if (name.endsWith('.wv')) runTool('wavpack', 'wvunpack', ['-q', '-v', file], { stdio: 'ignore' });
}

function keptAroundTheTag(before, after, label) {
  const a = parts(before);
  const b = parts(after);
  assert.deepEqual(b.id3v2, a.id3v2, `${label}: ID3v2`);
  assert.deepEqual(b.audio, a.audio, `${label}: audio bytes`);
  assert.deepEqual(b.id3v1, a.id3v1, `${label}: ID3v1`);
}

const allFiles = ['plain.ape', 'plain.mpc', 'plain.wv', 'tagged.ape', 'tagged.mpc', 'tagged.wv', 'id3v2.ape'];

test('reads each fixture by path and by Buffer alike', async () => {
  const cases = [
    ['tagged.ape', { ...fixtureRecord, image: { data: png, mimeType: 'image/png', description: 'front.png' } }],
    ['tagged.mpc', fixtureRecord],
    ['tagged.wv', fixtureRecord],
    ['id3v2.ape', { title: 'APE Title', artists: [], albumArtists: [] }],
    ['plain.ape', {}],
    ['plain.mpc', {}],
    ['plain.wv', {}],
  ];
  for (const [name, expected] of cases) {
    const byPath = await addon.readTags(fixture(ap(name)));
    assert.deepEqual(byPath, expected, name);
    assert.deepEqual(await addon.readTagsFromBuffer(readFixture(ap(name))), byPath, name);
  }
});

test('writing gives the APE layout other readers expect and keeps every other byte', needs('mutagen', 'ffmpeg', 'wavpack'), async () => {
  for (const name of allFiles) {
    const input = readFixture(ap(name));
    const file = tmpCopy(ap(name));
    await addon.writeTags(file, record);
    const output = fs.readFileSync(file);
    assert.deepEqual(await addon.writeTagsToBuffer(input, record), output, `${name}: Buffer and path agree`);
    keptAroundTheTag(input, output, name);
    decodesAlike(name, file);

    // The read-only item of the tagged Monkey's Audio fixture stays.
    const expected = name === 'tagged.ape' ? { ...recordItems, Composer: ['Locked Composer'] } : recordItems;
    assert.deepEqual(itemsOf(file), expected, name);
    const back = await addon.readTags(file);
    assert.deepEqual(back, { ...record, image: { ...record.image, mimeType: 'image/png' } }, name);
  }
});

test('an item marked read-only survives writing and clearing', needs('mutagen'), async () => {
  const file = tmpCopy(ap('tagged.ape'));
  await addon.writeTags(file, { title: 'New' });
  assert.equal(apeFlags(fs.readFileSync(file)).Composer & 1, 1);
  await addon.clearTags(file);
  const output = fs.readFileSync(file);
  assert.deepEqual(apeFlags(output), { Composer: 1 });
  assert.deepEqual(itemsOf(file), { Composer: ['Locked Composer'] });
  assert.deepEqual(await addon.readTags(file), { artists: [], albumArtists: [] });
  keptAroundTheTag(readFixture(ap('tagged.ape')), output, 'tagged.ape');
});

test('clearing removes the APE tag and nothing else', needs('mutagen', 'ffmpeg', 'wavpack'), async () => {
  for (const name of ['tagged.mpc', 'tagged.wv', 'id3v2.ape', 'plain.wv']) {
    const input = readFixture(ap(name));
    const file = tmpCopy(ap(name));
    await addon.clearTags(file);
    const output = fs.readFileSync(file);
    const { id3v2, audio, id3v1 } = parts(input);
    assert.deepEqual(output, Buffer.concat([id3v2, audio, id3v1 ?? Buffer.alloc(0)]), name);
    assert.deepEqual(await addon.clearTagsToBuffer(input), output, name);
    assert.equal(itemsOf(file), null, name);
    assert.deepEqual(await addon.readTags(file), {}, name);
    decodesAlike(name, file);
  }
});

test('covers: the front cover is a binary item of description, NUL and bytes', needs('mutagen'), async () => {
  const tagged = readFixture(ap('tagged.ape'));
  assert.deepEqual(await addon.readCoverImageFromBuffer(tagged), png);
  assert.deepEqual(await addon.readCoverImageFromFile(fixture(ap('tagged.ape'))), png);
  assert.equal(await addon.readCoverImageFromBuffer(readFixture(ap('tagged.wv'))), null);

  for (const name of ['plain.wv', 'tagged.ape']) {
    const file = tmpCopy(ap(name));
    await addon.writeCoverImageToFile(file, jpeg);
    assert.deepEqual(fs.readFileSync(file), await addon.writeCoverImageToBuffer(readFixture(ap(name)), jpeg), name);
    assert.deepEqual(await addon.readCoverImageFromFile(file), jpeg, name);
    const items = itemsOf(file);
    assert.deepEqual(items['Cover Art (Front)'], { sha: sha256(Buffer.concat([Buffer.from([0]), jpeg])) }, name);
    assert.deepEqual((await addon.readTags(file)).image, { data: jpeg, mimeType: 'image/jpeg' }, name);
    keptAroundTheTag(readFixture(ap(name)), fs.readFileSync(file), name);
  }
});

test('"ALBUMARTIST" is read as the album artist', needs('mutagen'), async () => {
  const file = tmpCopy(ap('plain.wv'));
  python(
    `import sys, json
from mutagen.apev2 import APEv2
t = APEv2(); t['ALBUMARTIST'] = 'Band'; t.save(sys.argv[1]); print('0')`,
    file,
  );
  assert.deepEqual((await addon.readTags(file)).albumArtists, ['Band']);
});

test('data that is no stream of its kind is no audio file', async () => {
  const broken = [
    Buffer.concat([Buffer.from('MAC '), Buffer.alloc(200)]),
    Buffer.concat([Buffer.from('MPCKXX'), Buffer.alloc(200)]),
    Buffer.concat([Buffer.from('MP+\x08', 'latin1'), Buffer.alloc(200)]),
    Buffer.concat([Buffer.from('wvpk'), Buffer.alloc(200, 0xff)]),
  ];
  for (const bytes of broken) {
    await assert.rejects(addon.readTagsFromBuffer(bytes), { message: 'Failed to read audio file' });
    await assert.rejects(addon.writeTagsToBuffer(bytes, { title: 'T' }), { message: 'Failed to read audio file' });
  }
});
