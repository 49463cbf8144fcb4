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

// mutagen's view of ASF attributes, from all three places; pictures decoded from WM/Picture.
const asfView = `
import hashlib, json, struct, sys
from mutagen.asf import ASF
f = ASF(sys.argv[1])
fields, pictures = [], []
for key, values in (f.tags.items() if f.tags is not None else []):
    for v in values:
        if key == 'WM/Picture':
            data = v.value
            kind, size = data[0], struct.unpack('<I', data[1:5])[0]
            texts, at = [], 5
            for _ in range(2):
                end = at
                while data[end:end + 2] != b'\\0\\0':
                    end += 2
                texts.append(data[at:end].decode('utf-16-le'))
                at = end + 2
            pictures.append({'type': kind, 'mime': texts[0], 'desc': texts[1], 'sha': hashlib.sha256(data[at:]).hexdigest()})
        else:
            fields.append([key, str(v)])
print(json.dumps({'kind': 'ASF', 'fields': fields, 'pictures': pictures}))
`;

const asfFields = [
  ['TITLE', tags.title],
  ['AUTHOR', 'A'],
  ['WM/ARTISTS', 'A, B'],
  ['WM/ALBUMTITLE', 'Album'],
  ['WM/YEAR', '2023'],
  ['WM/GENRE', 'Genre'],
  ['WM/TRACKNUMBER', '3'],
  ['TRACKTOTAL', '12'],
  ['WM/PARTOFSET', '1'],
  ['DISCTOTAL', '2'],
  ['WM/ALBUMARTIST', 'X, Y'],
  ['DESCRIPTION', 'Comment'],
];

const asfGuid = (hex) => Buffer.from(hex, 'hex');
const headerGuid = asfGuid('3026b2758e66cf11a6d900aa0062ce6c');
const filePropertiesGuid = asfGuid('a1dcab8c47a9cf118ee400c00c205365');

// ASF: the header's size and object count are its children's, and the File Properties
// object states the file's size.
function checkAsf(file) {
  const bytes = fs.readFileSync(file);
  assert.ok(bytes.subarray(0, 16).equals(headerGuid));
  const size = Number(bytes.readBigUInt64LE(16));
  let count = 0;
  let at = 30;
  for (; at < size; count++) {
    const objectSize = Number(bytes.readBigUInt64LE(at + 16));
    if (bytes.subarray(at, at + 16).equals(filePropertiesGuid)) {
      assert.equal(Number(bytes.readBigUInt64LE(at + 24 + 16)), bytes.length, 'file size');
    }
    at += objectSize;
  }
  assert.equal(at, size);
  assert.equal(bytes.readUInt32LE(24), count);
}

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

containers.push({
  label: 'ASF',
  files: ['asf/plain.wma', 'asf/stereo.wma'],
  reader: 'ASF',
  codec: () => 'WMA',
  view: (file) => python(asfView, file),
  fields: asfFields,
  check: checkAsf,
  cleared: {},
  // Cut inside the header object.
  damage: (bytes) => bytes.subarray(0, 200),
  tagged: {
    file: 'asf/tagged.wma',
    tags: { title: 'Tagged title', artists: ['One', 'Two'], track: { no: 4, of: 9 }, albumArtists: [] },
    kept: ['CUSTOM', 'kept'],
  },
});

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

test('ASF: a cover too large for the extended content goes to the metadata library; padding takes up a shrink',
  needs('mutagen', 'ffmpeg'), async () => {
    const cover = Buffer.concat([png, Buffer.alloc(100 * 1024, 9)]);
    const file = tmpCopy('asf/tagged.wma');
    await addon.writeTags(file, { title: 'Big', image: { data: cover, description: 'large' } });
    checkAsf(file);
    assert.ok((await addon.readCoverImageFromFile(file)).equals(cover));
    const seen = python(asfView, file);
    assert.deepEqual(seen.pictures, [{ type: 3, mime: 'image/png', desc: 'large', sha: sha256(cover) }]);
    // The attributes in the Metadata object and the numbers stored as DWORDs stay.
    assert.deepEqual(upper(seen.fields).filter(([k]) => ['CUSTOM', 'WM/TRACKNUMBER', 'WM/COMPOSER'].includes(k)).sort(),
      [['CUSTOM', 'kept'], ['WM/COMPOSER', 'Kept composer'], ['WM/TRACKNUMBER', '4']]);
    const grown = fs.statSync(file).size;

    await addon.clearTags(file);
    checkAsf(file);
    assert.equal(fs.statSync(file).size, grown);
    assert.deepEqual(python(asfView, file), { kind: 'ASF', fields: [], pictures: [] });
    assert.equal(audioMd5(file), audioMd5(fixture('asf/tagged.wma')));
  });
