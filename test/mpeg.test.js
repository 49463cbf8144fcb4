'use strict';
// MPEG audio and ADTS AAC end to end: the ten functions by path and by Buffer, checked
// against what python3-mutagen reads and against the bytes outside the ID3v2 tag.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, tmpFile, python, audioMd5, needs, png, jpeg, sha256, fullRecord } = require('./helpers');

const mp = (name) => `mpeg/${name}`;

// The frames of the file's ID3v2 tag as mutagen sees them, ID3v1 left out.
const mutagenFrames = `
import sys, json, hashlib
from mutagen.id3 import ID3, ID3NoHeaderError
try:
    tag = ID3(sys.argv[1], load_v1=False)
except ID3NoHeaderError:
    print("null"); sys.exit()
frames = []
for f in tag.values():
    d = {"id": f.FrameID}
    for attr in ("text", "desc", "lang", "mime", "type"):
        if hasattr(f, attr):
            v = getattr(f, attr)
            d[attr] = [str(x) for x in v] if isinstance(v, list) else (int(v) if attr == "type" else str(v))
    if hasattr(f, "data"):
        d["sha"] = hashlib.sha256(f.data).hexdigest()
    frames.append(d)
print(json.dumps({"version": list(tag.version), "frames": frames}))
`;
const framesOf = (file) => python(mutagenFrames, file);
const named = (seen, id) => seen.frames.filter((f) => f.id === id);

// The bytes after a leading ID3v2 tag: audio, APE and ID3v1 must come through unchanged.
function afterId3v2(bytes) {
  if (bytes.length < 10 || bytes.toString('latin1', 0, 3) !== 'ID3') return bytes;
  const size = ((bytes[6] & 127) << 21) | ((bytes[7] & 127) << 14) | ((bytes[8] & 127) << 7) | (bytes[9] & 127);
  const footer = bytes[3] === 4 && bytes[5] & 0x10 ? 10 : 0;
  return bytes.subarray(10 + size + footer);
}


// Every field, with a title beyond the Basic Multilingual Plane.
const record = fullRecord;

// Fixtures and what their ID3v2 tag (or its absence) gives.
const readCases = [
  ['v23.mp3', { title: 'Old Title', artists: ['Old Artist'], album: 'Old Album', year: 2001, genre: 'Rock', track: { no: 5, of: 9 }, comment: 'Old comment' }],
  ['full.mp3', { title: 'Full Title', artists: ['One', 'Two'] }],
  ['v22.mp3', { title: 'Title 2.2', artists: ['Art'], year: 1998, comment: 'Note', image: { mimeType: 'image/png' } }],
  ['exthdr.mp3', { title: 'After extended header', artists: ['Ext Artist'] }],
  ['covers.mp3', { title: 'Covers', image: { mimeType: 'image/png', description: 'front' } }],
  ['tagged.aac', { title: 'Aac Title', artists: ['Aac Artist'] }],
  ['v1only.mp3', {}],
  ['plain.aac', {}],
];

function expectRead(got, expected, label) {
  for (const [key, value] of Object.entries(expected)) {
    if (key === 'image') {
      assert.ok(got.image, label);
      for (const [k, v] of Object.entries(value)) assert.equal(got.image[k], v, `${label} image.${k}`);
    } else {
      assert.deepEqual(got[key], value, `${label} ${key}`);
    }
  }
  for (const key of ['title', 'album', 'year', 'genre', 'track', 'comment', 'disc', 'image']) {
    if (!(key in expected)) assert.equal(got[key], undefined, `${label} ${key}`);
  }
}

test('reads each fixture by path and by Buffer alike', async () => {
  for (const [name, expected] of readCases) {
    const byPath = await addon.readTags(fixture(mp(name)));
    expectRead(byPath, expected, name);
    assert.deepEqual(await addon.readTagsFromBuffer(readFixture(mp(name))), byPath, name);
  }
});

test('writing gives the ID3v2.4 layout other readers expect and keeps every other byte', needs('mutagen', 'ffmpeg'), async () => {
  for (const name of ['plain.mp3', 'plain.aac', 'v23.mp3', 'full.mp3', 'v1only.mp3', 'v22.mp3', 'exthdr.mp3']) {
    const input = readFixture(mp(name));
    const file = tmpCopy(mp(name));
    await addon.writeTags(file, record);
    const output = fs.readFileSync(file);
    assert.deepEqual(await addon.writeTagsToBuffer(input, record), output, `${name}: Buffer and path agree`);
    assert.deepEqual(afterId3v2(output), afterId3v2(input), `${name}: audio and trailing tags`);
    assert.equal(audioMd5(file), audioMd5(fixture(mp(name))), name);

    const seen = framesOf(file);
    assert.deepEqual(seen.version, [2, 4, 0], name);
    const text = (id) => named(seen, id).map((f) => f.text);
    assert.deepEqual(text('TIT2'), [[record.title]], name);
    assert.deepEqual(text('TPE1'), [['A']], name);
    assert.deepEqual(named(seen, 'TXXX').filter((f) => f.desc === 'ARTISTS').map((f) => f.text), [['A, B']], name);
    assert.deepEqual(text('TDRC'), [['2023']], name);
    assert.deepEqual(named(seen, 'TYER').concat(named(seen, 'TDAT')), [], name);
    assert.deepEqual(text('TRCK'), [['3/12']], name);
    assert.deepEqual(text('TPOS'), [['1/2']], name);
    assert.deepEqual(text('TPE2'), [['X, Y']], name);
    assert.deepEqual(text('TCON'), [['Genre']], name);
    const comments = named(seen, 'COMM').filter((f) => f.desc === '');
    assert.deepEqual(comments.map((f) => [f.lang, f.text]), [['XXX', ['Comment']]], name);
    const covers = named(seen, 'APIC').filter((f) => f.type === 3);
    assert.deepEqual(covers.map((f) => [f.mime, f.desc, f.sha]), [['image/png', 'cover', sha256(png)]], name);

    const back = await addon.readTags(file);
    assert.deepEqual({ ...back, image: undefined }, { ...record, image: undefined }, name);
    assert.deepEqual(back.image, { data: png, mimeType: 'image/png', description: 'cover' }, name);
  }
});

test('writing keeps frames the record does not touch', needs('mutagen'), async () => {
  const file = tmpCopy(mp('v23.mp3'));
  await addon.writeTags(file, { comment: 'New' });
  const seen = framesOf(file);
  assert.deepEqual(
    named(seen, 'COMM').map((f) => [f.desc, f.lang, f.text]),
    [['iTunNORM', 'eng', [' 00000218 00000201']], ['', 'XXX', ['New']]],
  );
  assert.deepEqual(named(seen, 'TDRC').map((f) => f.text), [['2001-03-04']]);
  const full = tmpCopy(mp('full.mp3'));
  await addon.writeTags(full, { title: 'T' });
  const kept = framesOf(full);
  assert.deepEqual(named(kept, 'TCOM').map((f) => f.text), [['Composer']]);
  assert.deepEqual(named(kept, 'TXXX').map((f) => [f.desc, f.text]), [['MOOD', ['calm']]]);
  assert.deepEqual(named(kept, 'TPE1').map((f) => f.text), [['One', 'Two']]);
});

test('a tag that fits in the old one is written in place', async () => {
  const input = readFixture(mp('v23.mp3'));
  const file = tmpCopy(mp('v23.mp3'));
  await addon.writeTags(file, { title: 'Short' });
  const output = fs.readFileSync(file);
  assert.equal(output.length, input.length);
  assert.deepEqual(afterId3v2(output), afterId3v2(input));
  assert.equal((await addon.readTags(file)).title, 'Short');
});

test('clearing removes the ID3v2 tag and nothing else', needs('mutagen'), async () => {
  for (const name of ['v23.mp3', 'full.mp3', 'tagged.aac', 'covers.mp3', 'v1only.mp3']) {
    const input = readFixture(mp(name));
    const file = tmpCopy(mp(name));
    await addon.clearTags(file);
    const output = fs.readFileSync(file);
    assert.deepEqual(output, afterId3v2(input), name);
    assert.deepEqual(await addon.clearTagsToBuffer(input), output, name);
    assert.equal(framesOf(file), null, name);
    assert.deepEqual(await addon.readTags(file), {}, name);
  }
});

test('covers: read the front cover, replace it, keep the back cover', needs('mutagen'), async () => {
  const covers = readFixture(mp('covers.mp3'));
  const front = await addon.readCoverImageFromBuffer(covers);
  assert.equal(front.subarray(0, 4).toString('latin1'), '\x89PNG');
  assert.deepEqual(await addon.readCoverImageFromFile(fixture(mp('covers.mp3'))), front);
  assert.equal(await addon.readCoverImageFromBuffer(readFixture(mp('full.mp3'))), null);

  const file = tmpCopy(mp('covers.mp3'));
  await addon.writeCoverImageToFile(file, jpeg);
  const byBuffer = await addon.writeCoverImageToBuffer(covers, jpeg);
  assert.deepEqual(fs.readFileSync(file), byBuffer);
  assert.deepEqual(await addon.readCoverImageFromFile(file), jpeg);
  const pictures = named(framesOf(file), 'APIC').map((f) => [f.type, f.mime]);
  assert.deepEqual(pictures, [[3, 'image/jpeg'], [4, 'image/jpeg']]);
  assert.deepEqual(afterId3v2(fs.readFileSync(file)), afterId3v2(covers));
});

test('AAC: the bytes of an ID3v2 header inside the audio are audio', needs('mutagen'), async () => {
  const input = Buffer.from(readFixture(mp('plain.aac')));
  Buffer.from('ID3\x04\x00\x00\x00\x00\x00\x14', 'latin1').copy(input, 300);
  const file = tmpFile(input, 'fake-id3.aac');
  assert.deepEqual(await addon.readTags(file), {});
  await addon.writeTags(file, { title: 'Front' });
  const output = fs.readFileSync(file);
  assert.deepEqual(afterId3v2(output), input);
  assert.deepEqual(named(framesOf(file), 'TIT2').map((f) => f.text), [['Front']]);
  assert.deepEqual(await addon.clearTagsToBuffer(output), input);
});

test('an MPEG file named as another format is still MPEG', needs('mutagen'), async () => {
  const file = tmpFile(readFixture(mp('plain.mp3')), 'song.flac');
  await addon.writeTags(file, { title: 'Renamed' });
  assert.equal((await addon.readTags(file)).title, 'Renamed');
  assert.deepEqual(named(framesOf(file), 'TIT2').map((f) => f.text), [['Renamed']]);
});

test('a stream with no frame near its start is no audio file', async () => {
  const tag = readFixture(mp('exthdr.mp3')).subarray(0, 10 + 60);
  const junk = Buffer.concat([Buffer.from(tag), Buffer.alloc(4000, 0x41)]);
  await assert.rejects(addon.readTagsFromBuffer(junk), { message: 'Failed to read audio file' });
});
