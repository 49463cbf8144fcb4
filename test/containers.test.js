'use strict';
// The containers added beside the first twelve, one table row each, through the ten
// functions: every field written by path and by Buffer and read back by us and by an
// independent reader, clearing, covers, the audio surviving every save, and a damaged
// file refused with its bytes untouched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, tmpFile, sha256, python, audioMd5, png, jpeg, fullRecord, needs } = require('./helpers');

// Every field, with a title beyond the Basic Multilingual Plane.
const tags = fullRecord;
const readBack = { ...tags, image: { data: png, mimeType: 'image/png', description: 'cover' } };

// mutagen's view of a Vorbis Comment: fields in order, pictures decoded.
const vorbisView = `
import base64, hashlib, json, sys, mutagen
from mutagen.flac import Picture
f = mutagen.File(sys.argv[1])
fields, pictures = [], []
for key, value in (list(f.tags) if f.tags is not None else []):
    if key.upper() == 'METADATA_BLOCK_PICTURE':
        pictures.append(Picture(base64.b64decode(value)))
    else:
        fields.append([key.upper(), value])
print(json.dumps({'kind': type(f).__name__, 'fields': fields,
                  'pictures': [{'type': p.type, 'mime': p.mime, 'desc': p.desc, 'sha': hashlib.sha256(p.data).hexdigest()}
                               for p in pictures]}))
`;

const vorbisFields = [
  ['TITLE', tags.title],
  ['ARTIST', 'A'],
  ['ARTISTS', 'A, B'],
  ['ALBUM', 'Album'],
  ['YEAR', '2023'],
  ['DATE', '2023'],
  ['GENRE', 'Genre'],
  ['TRACKNUMBER', '3'],
  ['TRACKTOTAL', '12'],
  ['DISCNUMBER', '1'],
  ['DISCTOTAL', '2'],
  ['ALBUMARTIST', 'X, Y'],
  ['COMMENT', 'Comment'],
];

// mutagen's view of the audio.
const infoView = `
import json, sys, mutagen
info = mutagen.File(sys.argv[1]).info
print(json.dumps({k: getattr(info, k, None) for k in ('sample_rate', 'channels', 'bits_per_sample', 'length')}))
`;

// mutagen's view of an ID3v2 tag: each frame by its key, text frames' values joined.
const id3View = `
import hashlib, json, sys, mutagen
f = mutagen.File(sys.argv[1])
fields, pictures = [], []
for key, frame in (f.tags.items() if f.tags is not None else []):
    if frame.FrameID == 'APIC':
        pictures.append({'type': int(frame.type), 'mime': frame.mime, 'desc': frame.desc,
                         'sha': hashlib.sha256(frame.data).hexdigest()})
    else:
        fields.append([key, '; '.join(str(t) for t in frame.text)])
print(json.dumps({'kind': type(f).__name__, 'fields': fields, 'pictures': pictures,
                  'version': list(f.tags.version) if f.tags is not None else None}))
`;

const id3Fields = [
  ['TIT2', tags.title],
  ['TPE1', 'A'],
  ['TXXX:ARTISTS', 'A, B'],
  ['TALB', 'Album'],
  ['TDRC', '2023'],
  ['TCON', 'Genre'],
  ['TRCK', '3/12'],
  ['TPOS', '1/2'],
  ['TPE2', 'X, Y'],
  ['COMM::XXX', 'Comment'],
];

// DSF: the header's file size is the file's, and its metadata pointer names an ID3v2 tag
// that ends the file (or is 0 when there is none).
function checkDsf(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(Number(bytes.readBigUInt64LE(12)), bytes.length);
  const pointer = Number(bytes.readBigUInt64LE(20));
  const dataEnd = 28 + 52 + Number(bytes.readBigUInt64LE(28 + 52 + 4));
  if (pointer === 0) {
    assert.equal(bytes.length, dataEnd);
    return;
  }
  assert.equal(pointer, dataEnd);
  assert.equal(bytes.toString('latin1', pointer, pointer + 3), 'ID3');
  const size = 10 + ((bytes[pointer + 6] << 21) | (bytes[pointer + 7] << 14) | (bytes[pointer + 8] << 7) | bytes[pointer + 9]);
  assert.equal(pointer + size, bytes.length);
}

// DSDIFF: the FRM8 size covers the file and the chunks tile it, with at most one ID3 chunk.
function checkDsdiff(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(Number(bytes.readBigUInt64BE(4)) + 12, bytes.length);
  const ids = [];
  for (let at = 16; at < bytes.length; ) {
    const size = Number(bytes.readBigUInt64BE(at + 4));
    ids.push(bytes.toString('latin1', at, at + 4));
    at += 12 + size + (size & 1);
    assert.ok(at <= bytes.length);
  }
  assert.deepEqual(ids.filter((id) => id !== 'ID3 '), ['FVER', 'PROP', 'DSD ']);
  assert.ok(ids.filter((id) => id === 'ID3 ').length <= 1);
}

const halved = (bytes) => bytes.subarray(0, bytes.length >> 1);

// Flips one byte inside the second Ogg page, which its CRC then rejects.
function damageSecondOggPage(bytes) {
  const copy = Buffer.from(bytes);
  const second = copy.indexOf('OggS', 4);
  copy[second + 40] ^= 0xff;
  return copy;
}

const containers = [
  {
    label: 'Ogg FLAC',
    files: ['oggflac/plain.oga', 'oggflac/ffmpeg.oga'],
    reader: 'OggFLAC',
    view: (file) => python(vorbisView, file),
    fields: vorbisFields,
    cleared: { artists: [], albumArtists: [] },
    damage: damageSecondOggPage,
    tagged: {
      file: 'oggflac/tagged.oga',
      tags: { title: 'Tagged title', artists: ['One', 'Two'], track: { no: 4, of: 9 }, albumArtists: [] },
      kept: ['CUSTOM', 'kept'],
    },
  },
  ...[
    ['DSF', 'dsf', checkDsf],
    ['DSDIFF', 'dff', checkDsdiff],
  ].map(([label, ext, check]) => ({
    label,
    files: [`dsd/plain.${ext}`, `dsd/dsd128.${ext}`],
    reader: label,
    codec: (info) => `DSD${info.sample_rate / 44100}`,
    view: (file) => python(id3View, file),
    fields: id3Fields,
    check,
    cleared: {},
    damage: halved,
    tagged: {
      file: `dsd/tagged.${ext}`,
      tags: { title: 'Tagged title', artists: ['One', 'Two'], track: { no: 4, of: 9 }, albumArtists: [] },
      kept: ['TCOM', 'Kept composer'],
    },
  })),
];

const upper = (fields) => fields.map(([k, v]) => [k.toUpperCase(), v]);
const keysOf = (fields) => new Set(fields.map(([k]) => k));

async function writeVia(kind, name, record) {
  if (kind === 'path') {
    const file = tmpCopy(name);
    await addon.writeTags(file, record);
    return file;
  }
  return tmpFile(await addon.writeTagsToBuffer(readFixture(name), record), name.split('/').pop());
}

for (const c of containers) {
  for (const name of c.files) {
    for (const kind of ['path', 'buffer']) {
      test(`${c.label} ${name} by ${kind}: every field written, read back by us and by the independent reader`, needs('mutagen', 'ffmpeg'), async () => {
        const before = c.view(fixture(name));
        const file = await writeVia(kind, name, tags);
        const read = await addon.readTags(file);
        assert.deepEqual(read, readBack);

        const seen = c.view(file);
        assert.equal(seen.kind, c.reader);
        // The fields the file had stay; ours are there once each, with the values written.
        const ours = keysOf(c.fields);
        assert.deepEqual(
          upper(seen.fields).filter(([k]) => ours.has(k)).sort(),
          [...c.fields].sort(),
        );
        assert.deepEqual(
          upper(seen.fields).filter(([k]) => !ours.has(k)),
          upper(before.fields).filter(([k]) => !ours.has(k)),
        );
        assert.deepEqual(seen.pictures, [{ type: 3, mime: 'image/png', desc: 'cover', sha: sha256(png) }]);
        assert.equal(audioMd5(file), audioMd5(fixture(name)));
        c.check?.(file);
      });

      test(`${c.label} ${name} by ${kind}: clearing takes every field out and keeps the audio`, needs('mutagen', 'ffmpeg'), async () => {
        const tagged = tmpFile(await addon.writeTagsToBuffer(readFixture(name), tags), 'tagged');
        let file = tagged;
        if (kind === 'path') await addon.clearTags(file);
        else file = tmpFile(await addon.clearTagsToBuffer(fs.readFileSync(tagged)), 'cleared');
        assert.deepEqual(await addon.readTags(file), c.cleared);
        const seen = c.view(file);
        assert.equal(seen.kind, c.reader);
        const ours = keysOf(c.fields);
        assert.deepEqual(upper(seen.fields).filter(([k]) => ours.has(k)), []);
        assert.deepEqual(seen.pictures, []);
        assert.equal(audioMd5(file), audioMd5(fixture(name)));
        c.check?.(file);
      });
    }

    test(`${c.label} ${name}: properties as the independent reader gives them, by path and by Buffer`, needs('mutagen'), async () => {
      const { properties } = await addon.readMetadata(fixture(name));
      assert.deepEqual((await addon.readMetadataFromBuffer(readFixture(name))).properties, properties);
      const info = python(infoView, fixture(name));
      assert.equal(properties.container, c.label);
      assert.equal(properties.sampleRate, info.sample_rate);
      assert.equal(properties.channels, info.channels);
      if (info.bits_per_sample) assert.equal(properties.bitsPerSample, info.bits_per_sample);
      if (c.codec) assert.equal(properties.codec, c.codec(info));
      assert.ok(Math.abs(properties.duration - info.length) <= 0.001, `${properties.duration} vs ${info.length}`);
    });

    test(`${c.label} ${name}: the same tags saved twice give the same bytes; covers by path and by Buffer`, needs('mutagen', 'ffmpeg'), async () => {
      const once = await addon.writeTagsToBuffer(readFixture(name), tags);
      assert.ok(once.equals(await addon.writeTagsToBuffer(once, tags)));

      const covered = await addon.writeCoverImageToBuffer(readFixture(name), jpeg);
      assert.ok((await addon.readCoverImageFromBuffer(covered)).equals(jpeg));
      const file = tmpCopy(name);
      await addon.writeCoverImageToFile(file, jpeg);
      assert.ok((await addon.readCoverImageFromFile(file)).equals(jpeg));
      assert.deepEqual(
        c.view(file).pictures.map((p) => [p.type, p.mime, p.sha]),
        [[3, 'image/jpeg', sha256(jpeg)]],
      );
      assert.equal(audioMd5(file), audioMd5(fixture(name)));
    });
  }

  test(`${c.label}: a file tagged by another tool reads into the fields; its own items survive a write`, needs('mutagen'), async () => {
    const { file: name, tags: expected, kept } = c.tagged;
    assert.deepEqual(await addon.readTags(fixture(name)), expected);
    assert.deepEqual(await addon.readTagsFromBuffer(readFixture(name)), expected);
    const file = tmpFile(await addon.writeTagsToBuffer(readFixture(name), { title: 'Changed' }), 'x');
    assert.equal((await addon.readTags(file)).title, 'Changed');
    assert.ok(upper(c.view(file).fields).some(([k, v]) => k === kept[0] && v === kept[1]));
  });

  test(`${c.label}: a damaged file is refused by every function and left untouched`, async () => {
    const damaged = c.damage(readFixture(c.files[0]));
    const file = tmpFile(damaged, 'damaged');
    const refused = { message: 'Failed to read audio file' };
    await assert.rejects(addon.readTags(file), refused);
    await assert.rejects(addon.readTagsFromBuffer(damaged), refused);
    await assert.rejects(addon.writeTags(file, tags), refused);
    await assert.rejects(addon.writeTagsToBuffer(damaged, tags), refused);
    await assert.rejects(addon.clearTags(file), refused);
    await assert.rejects(addon.clearTagsToBuffer(damaged), refused);
    await assert.rejects(addon.readCoverImageFromBuffer(damaged), refused);
    await assert.rejects(addon.writeCoverImageToBuffer(damaged, png), {
      message: 'Failed to write cover image to buffer: Failed to read audio file',
    });
    await assert.rejects(addon.readCoverImageFromFile(file), refused);
    await assert.rejects(addon.writeCoverImageToFile(file, png), {
      message: 'Failed to write cover image to buffer: Failed to read audio file',
    });
    assert.ok(fs.readFileSync(file).equals(damaged));
  });
}
