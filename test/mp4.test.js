'use strict';
// MP4 files through the ten functions: the item list read and written by both input
// kinds, covers, clearing, and the audio and chunk offsets surviving every save.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, readFixture, tmpCopy, tmpFile, sha256, python, audioMd5, needs, png, jpeg, fullRecord } = require('./helpers');

const bmp = Buffer.concat([Buffer.from('BM'), Buffer.alloc(40, 3)]);
const gif = Buffer.concat([Buffer.from('GIF89a'), Buffer.alloc(20, 5)]);
const tiff = Buffer.concat([Buffer.from('49492a00', 'hex'), Buffer.alloc(20, 1)]);

const containers = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl', 'udta', 'moof', 'traf', 'mfra', 'edts', 'dinf', 'mvex', 'ilst']);

// Every atom as [path, offset, size]; meta is a full box.
function atoms(buf, start = 0, end = buf.length, parent = '', out = []) {
  let at = start;
  while (at + 8 <= end) {
    let size = buf.readUInt32BE(at);
    let header = 8;
    if (size === 1) {
      size = Number(buf.readBigUInt64BE(at + 8));
      header = 16;
    } else if (size === 0) {
      size = end - at;
    }
    const type = buf.toString('latin1', at + 4, at + 8);
    const path = `${parent}/${type}`;
    out.push([path, at, size]);
    if (containers.has(type)) atoms(buf, at + header, at + size, path, out);
    if (type === 'meta') atoms(buf, at + header + 4, at + size, path, out);
    at += size;
  }
  return out;
}

// Every absolute offset into the file: stco/co64 entries, tfhd base offsets, tfra
// fragment offsets.
function mediaOffsets(buf) {
  const offsets = [];
  for (const [path, at] of atoms(buf)) {
    const type = path.slice(-4);
    if (type === 'stco' || type === 'co64') {
      const count = buf.readUInt32BE(at + 12);
      for (let i = 0; i < count; i++)
        offsets.push(type === 'stco' ? buf.readUInt32BE(at + 16 + 4 * i) : Number(buf.readBigUInt64BE(at + 16 + 8 * i)));
    } else if (type === 'tfhd' && buf.readUInt32BE(at + 8) & 1) {
      offsets.push(Number(buf.readBigUInt64BE(at + 16)));
    } else if (type === 'tfra') {
      const wide = buf[at + 8] === 1;
      const lengths = buf.readUInt32BE(at + 16);
      const entry = (wide ? 16 : 8) + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
      for (let i = 0, e = at + 24; i < buf.readUInt32BE(at + 20); i++, e += entry)
        offsets.push(wide ? Number(buf.readBigUInt64BE(e + 8)) : buf.readUInt32BE(e + 4));
    }
  }
  return offsets;
}

// What the offsets point at: equal before and after a save when nothing moved wrongly.
function mediaHeads(buf) {
  return mediaOffsets(buf).map((o) => buf.subarray(o, o + 8).toString('hex'));
}

// Every atom outside the item list and padding, with its bytes for the leaves.
function keptAtoms(buf) {
  return atoms(buf)
    .filter(([path]) => !path.includes('/ilst') && !path.endsWith('/free') && !path.endsWith('/tfhd') && !/stco|co64/.test(path))
    .map(([path, at, size]) => (containers.has(path.slice(-4)) || path.endsWith('meta') ? path : `${path}:${sha256(buf.subarray(at, at + size))}`));
}

function ilstItems(buf) {
  const ilst = atoms(buf).find(([path]) => path.endsWith('/ilst'));
  if (!ilst) return [];
  return atoms(buf, ilst[1] + 8, ilst[1] + ilst[2]).map(([, at, size]) => buf.subarray(at, at + size));
}

// The covers as [data type, hex bytes], read from the atoms (mutagen names only JPEG and PNG).
function covers(buf) {
  const covr = atoms(buf).find(([path]) => path.endsWith('/ilst/covr'));
  if (!covr) return [];
  return atoms(buf, covr[1] + 8, covr[1] + covr[2]).map(([, at, size]) => [buf.readUInt32BE(at + 8), buf.toString('hex', at + 16, at + size)]);
}

const mutagenView = `
import json, sys
from mutagen.mp4 import MP4
tags = MP4(sys.argv[1]).tags
out = {}
for key, values in (tags or {}).items():
    if key == 'covr':
        out[key] = [v.hex() for v in values]
    elif key in ('trkn', 'disk'):
        out[key] = [list(v) for v in values]
    else:
        out[key] = [v.decode('utf8') if isinstance(v, bytes) else v for v in values]
print(json.dumps(out))
`;
const mutagen = (file) => python(mutagenView, file);

// One operation on a fixture, by path or by Buffer; gives the resulting file's path.
const kinds = {
  path: async (name, op) => {
    const file = tmpCopy(`mp4/${name}`);
    await op.path(file);
    return file;
  },
  buffer: async (name, op) => {
    const input = readFixture(`mp4/${name}`);
    const copy = Buffer.from(input);
    const result = await op.buffer(input);
    assert.deepEqual(input, copy, 'the input Buffer is untouched');
    return tmpFile(result, name);
  },
};

const writeOp = (tags) => ({ path: (f) => addon.writeTags(f, tags), buffer: (b) => addon.writeTagsToBuffer(b, tags) });
const coverOp = (image) => ({
  path: (f) => addon.writeCoverImageToFile(f, image),
  buffer: (b) => addon.writeCoverImageToBuffer(b, image),
});
const clearOp = { path: (f) => addon.clearTags(f), buffer: (b) => addon.clearTagsToBuffer(b) };

const fixtures = ['plain.m4a', 'faststart.m4a', 'tagged.m4a', 'tagged-faststart.m4a', 'fragmented.mp4'];

// The audio and what every media offset points at are as in the fixture.
function assertMediaKept(name, file) {
  const before = readFixture(`mp4/${name}`);
  const after = fs.readFileSync(file);
  assert.deepEqual(mediaHeads(after), mediaHeads(before), `${name}: media offsets`);
  assert.equal(audioMd5(file), audioMd5(`${__dirname}/fixtures/mp4/${name}`), `${name}: audio`);
}

// Every field but the cover, which has tests of its own.
const { image: _cover, ...allFields } = fullRecord;

test('every field reads back by us and by mutagen exactly as written', needs('mutagen', 'ffmpeg'), async () => {
  for (const name of fixtures) {
    for (const [kind, run] of Object.entries(kinds)) {
      const label = `${name} by ${kind}`;
      const file = await run(name, writeOp(allFields));
      const back = await addon.readTags(file);
      delete back.image;
      assert.deepEqual(back, { ...allFields, albumArtists: ['X', 'Y'] }, label);
      const seen = mutagen(file);
      const expected = {
        '©nam': [fullRecord.title],
        '©ART': ['A'],
        '----:com.apple.iTunes:ARTISTS': ['A, B'],
        '©alb': ['Album'],
        '©day': ['2023'],
        '©gen': ['Genre'],
        trkn: [[3, 12]],
        disk: [[1, 2]],
        aART: ['X, Y'],
        '©cmt': ['Comment'],
      };
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(seen[key], value, `${label}: ${key}`);
      assertMediaKept(name, file);

      // Saving the same fields again gives the same bytes.
      const first = fs.readFileSync(file);
      assert.deepEqual(await addon.writeTagsToBuffer(first, allFields), first, `${label}: repeated save`);
    }
  }
});

test('items the write does not touch stay byte for byte, pairs keep their other part', needs('mutagen', 'ffmpeg'), async () => {
  for (const name of ['tagged.m4a', 'tagged-faststart.m4a']) {
    const before = ilstItems(readFixture(`mp4/${name}`));
    const file = await kinds.buffer(name, writeOp({ title: 'New', track: { no: 5 } }));
    const after = ilstItems(fs.readFileSync(file));
    const kept = before.filter((item) => !['©nam', 'trkn'].includes(item.toString('latin1', 4, 8)));
    for (const item of kept) assert.ok(after.some((a) => a.equals(item)), `${name}: ${item.toString('latin1', 4, 8)} kept`);
    const seen = mutagen(file);
    assert.deepEqual(seen['©nam'], ['New']);
    assert.deepEqual(seen.trkn, [[5, 12]]);
    assert.deepEqual(seen['----:org.example:MOOD'], ['calm']);
    assert.deepEqual(seen['©wrt'], ['Composer']);
    assertMediaKept(name, file);
  }
});

test('covers of each type are stored with their data type and read back as the front cover', needs('mutagen', 'ffmpeg'), async () => {
  const cases = [
    [png, 14, 'image/png'],
    [jpeg, 13, 'image/jpeg'],
    [bmp, 27, 'image/bmp'],
    [gif, 12, 'image/gif'],
  ];
  for (const name of ['plain.m4a', 'faststart.m4a', 'fragmented.mp4']) {
    for (const [kind, run] of Object.entries(kinds)) {
      for (const [bytes, dataType, mimeType] of cases) {
        const label = `${name} by ${kind}, ${mimeType}`;
        const file = await run(name, coverOp(bytes));
        assert.deepEqual(await addon.readCoverImageFromFile(file), bytes, label);
        const { image } = await addon.readTagsFromBuffer(fs.readFileSync(file));
        assert.equal(image.mimeType, mimeType, label);
        assert.deepEqual(covers(fs.readFileSync(file)), [[dataType, bytes.toString('hex')]], label);
        assert.deepEqual(mutagen(file).covr, [bytes.toString('hex')], label);
        assertMediaKept(name, file);
      }
    }
  }
});

test('a cover replaces the first stored picture; the others keep their stored data types', async () => {
  const fixtureCovers = covers(readFixture('mp4/covers.m4a'));
  assert.deepEqual(fixtureCovers.map(([type]) => type), [14, 13, 27, 12, 0]);
  // The first picture is the front cover.
  const { image } = await addon.readTags(`${__dirname}/fixtures/mp4/covers.m4a`);
  assert.equal(image.mimeType, 'image/png');
  assert.equal(image.data.toString('hex'), fixtureCovers[0][1]);

  const file = await kinds.path('covers.m4a', coverOp(gif));
  const back = fs.readFileSync(file);
  const written = covers(back);
  assert.deepEqual(written[0], [12, gif.toString('hex')]);
  // The pictures the cover write keeps are stored as they were, the one with the generic
  // type 0 included.
  assert.deepEqual(written.slice(1), fixtureCovers.slice(1));
  assert.deepEqual(await addon.readCoverImageFromBuffer(back), gif);
  assert.deepEqual(await addon.writeCoverImageToBuffer(back, gif), back, 'repeated cover write');
});

test('a cover larger than the free space grows moov and moves the media offsets with it', needs('ffmpeg'), async () => {
  const big = Buffer.concat([jpeg, Buffer.alloc(20000, 0x5a)]);
  const cases = [
    ['faststart.m4a', true],
    ['tagged-faststart.m4a', true],
    ['fragmented.mp4', true],
    ['plain.m4a', false], // moov last: nothing after it to move
  ];
  for (const [name, moves] of cases) {
    const before = readFixture(`mp4/${name}`);
    const file = await kinds.buffer(name, writeOp({ title: 'Big', image: { data: big } }));
    const after = fs.readFileSync(file);
    assert.ok(after.length > before.length + big.length / 2, name);
    assert.equal(mediaOffsets(after).every((o, i) => o !== mediaOffsets(before)[i]), moves, name);
    assert.deepEqual(covers(after)[0], [13, big.toString('hex')], name);
    assertMediaKept(name, file);
    // A small change afterwards fits the padding left behind: the size stays.
    const again = await addon.writeTagsToBuffer(after, { title: 'Bigger' });
    assert.equal(again.length, after.length, name);
  }
});

test('a TIFF or unknown cover fails the save and changes nothing', async () => {
  const message = 'Mp4: Attempted to write an unsupported picture format';
  for (const name of ['tagged.m4a', 'faststart.m4a']) {
    const input = readFixture(`mp4/${name}`);
    await assert.rejects(addon.writeCoverImageToBuffer(input, tiff), {
      message: `Failed to write cover image to buffer: Failed to write audio to buffer: ${message}`,
    });
    const file = tmpCopy(`mp4/${name}`);
    await assert.rejects(addon.writeCoverImageToFile(file, tiff), {
      message: `Failed to write cover image to buffer: Failed to write audio to buffer: ${message}`,
    });
    await assert.rejects(addon.writeTags(file, { title: 'x', image: { data: Buffer.from('no image'), mimeType: 'image/webp' } }), {
      message: `Failed to write audio to buffer: ${message}`,
    });
    assert.equal(sha256(fs.readFileSync(file)), sha256(input), name);
  }
});

test('clearing removes the item list and keeps every other atom', needs('mutagen', 'ffmpeg'), async () => {
  for (const name of fixtures) {
    for (const [kind, run] of Object.entries(kinds)) {
      const label = `${name} by ${kind}`;
      const file = await run(name, clearOp);
      const after = fs.readFileSync(file);
      assert.deepEqual(await addon.readTags(file), {}, label);
      assert.deepEqual(mutagen(file), {}, label);
      assert.ok(!atoms(after).some(([path]) => path.endsWith('/ilst')), label);
      assert.deepEqual(keptAtoms(after), keptAtoms(readFixture(`mp4/${name}`)), label);
      assertMediaKept(name, file);
    }
  }
});

test('files whose atoms overrun their parent are refused', async () => {
  const good = readFixture('mp4/tagged.m4a');
  const ilst = atoms(good).find(([path]) => path.endsWith('/ilst'));
  const moov = atoms(good).find(([path]) => path === '/moov');
  const cases = [
    ['moov past the end', (b) => b.writeUInt32BE(moov[2] + 1, moov[1])],
    ['item past ilst', (b) => b.writeUInt32BE(b.readUInt32BE(ilst[1] + 8) + ilst[2], ilst[1] + 8)],
    ['size below the header', (b) => b.writeUInt32BE(5, ilst[1])],
  ];
  for (const [label, spoil] of cases) {
    const bad = Buffer.from(good);
    spoil(bad);
    await assert.rejects(addon.readTagsFromBuffer(bad), { message: 'Failed to read audio file' }, label);
    await assert.rejects(addon.writeTagsToBuffer(bad, { title: 'x' }), { message: 'Failed to read audio file' }, label);
  }
});
