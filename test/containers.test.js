'use strict';
// The containers added beside the first twelve, one table row each, through the ten
// functions: every field written by path and by Buffer and read back by us and by an
// independent reader, clearing, covers, the audio surviving every save, and a damaged
// file refused with its bytes untouched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addon, fixture, readFixture, tmpCopy, tmpFile, sha256, python, audioMd5, png, jpeg, fullRecord, needs, runTool } = require('./helpers');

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

// What mkvextract and mkvmerge see: each SimpleTag as "level:NAME" (a Tag aimed at a
// track as "track:NAME"), and the attachments named cover.* as pictures.
function matroskaView(file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-mkv-'));
  try {
    runTool('mkvtoolnix', 'mkvextract', [file, 'tags', path.join(dir, 'tags.xml')]);
    const xml = fs.existsSync(path.join(dir, 'tags.xml')) ? fs.readFileSync(path.join(dir, 'tags.xml'), 'utf8') : '';
    const decode = (t) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
    const fields = [];
    for (const [, body] of xml.matchAll(/<Tag>([\s\S]*?)<\/Tag>/g)) {
      const targets = /<Targets>([\s\S]*?)<\/Targets>/.exec(body)?.[1] ?? '';
      const level = /UID>/.test(targets) ? 'track' : (/<TargetTypeValue>(\d+)</.exec(targets)?.[1] ?? '50');
      for (const [, name, value] of body.matchAll(/<Simple>\s*<Name>([^<]*)<\/Name>\s*<String>([^<]*)<\/String>/g)) {
        fields.push([`${level}:${decode(name)}`, decode(value)]);
      }
    }
    const info = JSON.parse(runTool('mkvtoolnix', 'mkvmerge', ['-J', file], { encoding: 'utf8' }));
    const pictures = [];
    for (const a of info.attachments.filter((x) => /^cover/i.test(x.file_name))) {
      const out = path.join(dir, `a${a.id}`);
      runTool('mkvtoolnix', 'mkvextract', [file, 'attachments', `${a.id}:${out}`]);
      pictures.push({ type: /^cover\./i.test(a.file_name) ? 3 : 0, mime: a.content_type, desc: a.description ?? '',
        sha: sha256(fs.readFileSync(out)) });
    }
    return { kind: info.container.type, fields, pictures, errors: [...info.errors, ...info.warnings] };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ffprobe's view of the audio, in mutagen's names.
function ffprobeInfo(file) {
  const out = JSON.parse(runTool('ffprobe', 'ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_streams',
    '-show_format', '-of', 'json', file], { encoding: 'utf8' }));
  const stream = out.streams[0];
  return { sample_rate: Number(stream.sample_rate), channels: stream.channels, length: Number(out.format.duration),
    codec: stream.codec_name };
}

const matroskaFields = [
  ['30:TITLE', tags.title],
  ['30:ARTIST', 'A'],
  ['30:ARTISTS', 'A, B'],
  ['50:TITLE', 'Album'],
  ['50:DATE_RELEASED', '2023'],
  ['30:GENRE', 'Genre'],
  ['30:PART_NUMBER', '3'],
  ['50:TOTAL_PARTS', '12'],
  ['50:PART_NUMBER', '1'],
  ['60:TOTAL_PARTS', '2'],
  ['50:ARTIST', 'X, Y'],
  ['30:COMMENT', 'Comment'],
];

const codecNames = { opus: 'Opus', vorbis: 'Vorbis', aac: 'AAC', mp3: 'MP3', flac: 'FLAC' };
for (const [label, files] of [
  ['WebM', ['matroska/opus.webm', 'matroska/vorbis.webm']],
  ['Matroska', ['matroska/aac.mka', 'matroska/mp3.mka', 'matroska/flac.mka', 'matroska/mkvmerge.mka']],
]) {
  containers.push({
    label,
    files,
    reader: 'Matroska',
    tools: ['mkvtoolnix', 'ffmpeg'],
    info: ffprobeInfo,
    codec: (info) => codecNames[info.codec],
    view: matroskaView,
    fields: matroskaFields,
    check: (file) => assert.deepEqual(matroskaView(file).errors, []),
    cleared: {},
    damage: halved,
    tagged: {
      file: 'matroska/tagged.mka',
      tags: { title: 'Tagged title', artists: ['One', 'Two'], album: 'Tagged album', track: { no: 4, of: 9 }, albumArtists: [] },
      kept: ['30:CUSTOM', 'kept'],
    },
  });
}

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
      test(`${c.label} ${name} by ${kind}: every field written, read back by us and by the independent reader`, needs(...(c.tools ?? ['mutagen', 'ffmpeg'])), async () => {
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

      test(`${c.label} ${name} by ${kind}: clearing takes every field out and keeps the audio`, needs(...(c.tools ?? ['mutagen', 'ffmpeg'])), async () => {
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

    test(`${c.label} ${name}: properties as the independent reader gives them, by path and by Buffer`, needs(...(c.tools ?? ['mutagen'])), async () => {
      const { properties } = await addon.readMetadata(fixture(name));
      assert.deepEqual((await addon.readMetadataFromBuffer(readFixture(name))).properties, properties);
      const info = c.info ? c.info(fixture(name)) : python(infoView, fixture(name));
      assert.equal(properties.container, c.label);
      assert.equal(properties.sampleRate, info.sample_rate);
      assert.equal(properties.channels, info.channels);
      if (info.bits_per_sample) assert.equal(properties.bitsPerSample, info.bits_per_sample);
      if (c.codec) assert.equal(properties.codec, c.codec(info));
      assert.ok(Math.abs(properties.duration - info.length) <= 0.001, `${properties.duration} vs ${info.length}`);
    });

    test(`${c.label} ${name}: the same tags saved twice give the same bytes; covers by path and by Buffer`, needs(...(c.tools ?? ['mutagen', 'ffmpeg'])), async () => {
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

  test(`${c.label}: a file tagged by another tool reads into the fields; its own items survive a write`, needs(...(c.tools ?? ['mutagen'])), async () => {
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

// The samples ffmpeg decodes from one second in: the same before and after a write
// proves that the cues still lead to the clusters.
function decodedFromMiddle(file) {
  return sha256(runTool('ffmpeg', 'ffmpeg', ['-v', 'error', '-ss', '1', '-i', file, '-map', '0:a', '-f', 's16le', '-'],
    { maxBuffer: 64 << 20 }));
}

// Where the first top-level element with this ID starts, SeekHead entries naming it aside.
function elementAt(bytes, idHex) {
  const id = Buffer.from(idHex, 'hex');
  for (let at = bytes.indexOf(id); at >= 0; at = bytes.indexOf(id, at + 1)) {
    if (!bytes.subarray(at - 3, at).equals(Buffer.from('53ab84', 'hex'))) return at;
  }
  return -1;
}

// Where the clusters stand: from the first cluster's ID to the Cues that follow them.
function clusterBytes(bytes) {
  const first = elementAt(bytes, '1f43b675');
  const cues = elementAt(bytes, '1c53bb6b');
  assert.ok(first > 0 && cues > first);
  return { first, bytes: bytes.subarray(first, cues) };
}

test('Matroska: tags that outgrow the free space go to the end of the Segment; the clusters stay where the cues say',
  needs('mkvtoolnix', 'ffmpeg'), async () => {
    const original = readFixture('matroska/seek.webm');
    const before = decodedFromMiddle(fixture('matroska/seek.webm'));
    const clusters = clusterBytes(original);
    const file = tmpCopy('matroska/seek.webm');
    const cover = Buffer.concat([png, Buffer.alloc(20 * 1024, 3)]);
    await addon.writeTags(file, { title: 'Grown', comment: 'c'.repeat(3000), image: { data: cover } });
    const grown = fs.readFileSync(file);
    // No Void in the file could hold this much: it went to the end.
    assert.ok(grown.length > original.length + cover.length);
    const moved = clusterBytes(grown);
    assert.equal(moved.first, clusters.first);
    assert.ok(moved.bytes.equals(clusters.bytes));
    const seen = matroskaView(file);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.pictures.map((p) => p.sha), [sha256(cover)]);
    assert.equal((await addon.readTags(file)).comment, 'c'.repeat(3000));
    assert.equal(decodedFromMiddle(file), before);

    // Smaller again: the end of the Segment shrinks back; the clusters still do not move.
    await addon.writeTags(file, { comment: 'short' });
    await addon.clearTags(file);
    const cleared = fs.readFileSync(file);
    assert.ok(cleared.length <= original.length);
    assert.ok(clusterBytes(cleared).bytes.equals(clusters.bytes));
    assert.deepEqual(matroskaView(file), { kind: 'Matroska', fields: [], pictures: [], errors: [] });
    assert.equal(decodedFromMiddle(file), before);
  });

test('Matroska: a small tag goes into the Void the muxer left, before the clusters, and the file does not grow',
  needs('mkvtoolnix'), async () => {
    // mkvmerge leaves kilobytes of Void after the SeekHead and puts the tags at the end.
    const original = readFixture('matroska/tagged.mka');
    const result = await addon.writeTagsToBuffer(original, { title: 'T' });
    assert.ok(result.length <= original.length);
    const tagsAt = elementAt(result, '1254c367');
    assert.ok(tagsAt > 0 && tagsAt < elementAt(result, '1f43b675'));
    const seen = matroskaView(tmpFile(result, 'x.mka'));
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.fields.filter(([k]) => k === '30:TITLE'), [['30:TITLE', 'T']]);
    assert.deepEqual(seen.fields.filter(([k]) => k === '30:CUSTOM'), [['30:CUSTOM', 'kept']]);
  });

// The full-metadata fields in ASF and Matroska: each at the item the field table names,
// several values as separate items, null removing them.
const metadataChanges = {
  composers: ['C1', 'C2'], bpm: 120, genres: ['G1', 'G2'], lyrics: 'la la', label: ['L'], isrc: ['ISRC1', 'ISRC2'],
  musicbrainz: { albumId: 'abc' }, replayGain: { trackGain: '-1 dB' },
};
for (const [name, view, tools, expected] of [
  ['asf/tagged.wma', (file) => python(asfView, file), ['mutagen'], [
    ['WM/COMPOSER', 'C1'], ['WM/COMPOSER', 'C2'], ['WM/BEATSPERMINUTE', '120'], ['WM/GENRE', 'G1'], ['WM/GENRE', 'G2'],
    ['WM/LYRICS', 'la la'], ['WM/PUBLISHER', 'L'], ['WM/ISRC', 'ISRC1'], ['WM/ISRC', 'ISRC2'], ['MUSICBRAINZ/ALBUM ID', 'abc'],
    ['REPLAYGAIN_TRACK_GAIN', '-1 dB']]],
  ['matroska/tagged.mka', matroskaView, ['mkvtoolnix'], [
    ['30:COMPOSER', 'C1'], ['30:COMPOSER', 'C2'], ['30:BPM', '120'], ['30:GENRE', 'G1'], ['30:GENRE', 'G2'],
    ['30:LYRICS', 'la la'], ['50:LABEL', 'L'], ['30:ISRC', 'ISRC1'], ['30:ISRC', 'ISRC2'], ['50:MUSICBRAINZ_ALBUMID', 'abc'],
    ['30:REPLAYGAIN_GAIN', '-1 dB']]],
]) {
  test(`${name}: metadata fields written where the field table puts them, read back by both readers`, needs(...tools), async () => {
    const file = tmpCopy(name);
    await addon.writeMetadata(file, { fields: metadataChanges });
    const { fields } = await addon.readMetadata(file);
    for (const [key, value] of Object.entries(metadataChanges)) assert.deepEqual(fields[key], value, key);
    const keys = new Set(expected.map(([k]) => k));
    assert.deepEqual(upper(view(file).fields).filter(([k]) => keys.has(k)).sort(), [...expected].sort());

    await addon.writeMetadata(file, { fields: { composers: null, genres: ['Only'] } });
    const after = upper(view(file).fields);
    assert.deepEqual(after.filter(([k]) => /COMPOSER/.test(k)), []);
    assert.deepEqual(after.filter(([k]) => /GENRE/.test(k)).map(([, v]) => v), ['Only']);
    assert.equal((await addon.readMetadata(file)).fields.bpm, 120);
    // The file's own items stay.
    assert.ok(after.some(([k, v]) => /CUSTOM/.test(k) && v === 'kept'));
  });
}
