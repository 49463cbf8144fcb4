'use strict';
// FLAC, Ogg Vorbis, Opus and Speex through the ten functions: the Vorbis Comment layout
// as an independent reader sees it, covers, clearing, the audio surviving every save,
// and the FLAC and Ogg structures that rewrites must keep valid.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, tmpFile, sha256, python, audioMd5, needs, runTool, png, jpeg } = require('./helpers');

const containers = ['plain.flac', 'plain.ogg', 'plain.opus', 'plain.spx'].map((name) => `vorbis/${name}`);
const isFlac = (name) => name.endsWith('.flac');

// Everything mutagen sees of the comment: vendor, fields in order, decoded pictures.
const dumpComment = `
import base64, hashlib, json, sys, mutagen
from mutagen.flac import Picture
f = mutagen.File(sys.argv[1])
fields, pictures = [], list(getattr(f, 'pictures', []))
for key, value in (list(f.tags) if f.tags is not None else []):
    if key.upper() == 'METADATA_BLOCK_PICTURE':
        pictures.append(Picture(base64.b64decode(value)))
    else:
        fields.append([key, value])
print(json.dumps({
    'vendor': f.tags.vendor if f.tags is not None else None,
    'fields': fields,
    'pictures': [{'type': p.type, 'mime': p.mime, 'desc': p.desc, 'width': p.width, 'height': p.height,
                  'depth': p.depth, 'sha': hashlib.sha256(p.data).hexdigest()} for p in pictures],
}))
`;
const mutagenView = (file) => python(dumpComment, file);

// Each page of an Ogg file: its serial, sequence, flags, granule, packets ending on it, and
// whether its CRC (computed here independently) is right.
const listPages = `
import json, sys
data = open(sys.argv[1], 'rb').read()
def crc(page):
    r = 0
    for b in page:
        r ^= b << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
    return r
pages, at = [], 0
while at < len(data):
    assert data[at:at + 4] == b'OggS', at
    n = data[at + 26]
    lacing = data[at + 27:at + 27 + n]
    end = at + 27 + n + sum(lacing)
    page = bytearray(data[at:end])
    stored = int.from_bytes(page[22:26], 'little')
    page[22:26] = bytes(4)
    pages.append({'serial': int.from_bytes(data[at + 14:at + 18], 'little'),
                  'sequence': int.from_bytes(data[at + 18:at + 22], 'little'), 'flags': data[at + 5],
                  'granule': int.from_bytes(data[at + 6:at + 14], 'little', signed=True),
                  'ends': sum(1 for l in lacing if l < 255), 'crcOk': crc(page) == stored})
    at = end
print(json.dumps(pages))
`;
const oggPages = (file) => python(listPages, file);

function flacTest(file) {
  runTool('flac', 'flac', ['-t', '-s', file]);
}

function flacBlockTypes(file) {
  const listing = runTool('flac', 'metaflac', ['--list', file], { encoding: 'utf8' });
  return [...listing.matchAll(/^\s*type: \d+ \((\w+)\)/gm)].map((m) => m[1]);
}

const fullTags = {
  title: 'Title é',
  artists: ['A', 'B'],
  album: 'Album',
  year: 2023,
  genre: 'Jazz',
  track: { no: 3, of: 12 },
  albumArtists: ['X', 'Y'],
  comment: 'A comment',
  disc: { no: 1, of: 2 },
  image: { data: png, mimeType: 'image/png', description: 'front' },
};

const expectedFields = [
  ['TITLE', 'Title é'],
  ['ARTIST', 'A'],
  ['ARTISTS', 'A, B'],
  ['ALBUM', 'Album'],
  ['YEAR', '2023'],
  ['DATE', '2023'],
  ['GENRE', 'Jazz'],
  ['TRACKNUMBER', '3'],
  ['TRACKTOTAL', '12'],
  ['DISCNUMBER', '1'],
  ['DISCTOTAL', '2'],
  ['ALBUMARTIST', 'X, Y'],
  ['COMMENT', 'A comment'],
];

const sorted = (fields) => fields.map(([k, v]) => [k.toUpperCase(), v]).sort((a, b) => (a.join('=') < b.join('=') ? -1 : 1));

// Writes through the path or the Buffer entry point and gives the path of the result.
async function writeVia(kind, name, tags) {
  if (kind === 'path') {
    const file = tmpCopy(name);
    await addon.writeTags(file, tags);
    return file;
  }
  return tmpFile(await addon.writeTagsToBuffer(readFixture(name), tags), name.split('/').pop());
}

async function clearVia(kind, bytes, fileName) {
  if (kind === 'path') {
    const file = tmpFile(bytes, fileName);
    await addon.clearTags(file);
    return file;
  }
  return tmpFile(await addon.clearTagsToBuffer(bytes), fileName);
}

for (const name of containers) {
  for (const kind of ['path', 'buffer']) {
    test(`${name} by ${kind}: every field in its own Vorbis Comment field, read back by both readers`, needs('mutagen', 'ffmpeg', ...(isFlac(name) ? ['flac'] : [])), async () => {
      const before = mutagenView(fixture(name));
      const file = await writeVia(kind, name, fullTags);

      const read = await addon.readTags(file);
      assert.deepEqual({ ...read, image: undefined }, { ...fullTags, image: undefined });
      assert.deepEqual(read.image, { data: png, mimeType: 'image/png', description: 'front' });

      const seen = mutagenView(file);
      assert.equal(seen.vendor, before.vendor);
      // The encoder's own fields stay beside the new ones.
      assert.deepEqual(sorted(seen.fields), sorted([...before.fields, ...expectedFields]));
      assert.deepEqual(seen.pictures, [
        { type: 3, mime: 'image/png', desc: 'front', width: 1, height: 1, depth: 32, sha: sha256(png) },
      ]);

      assert.equal(audioMd5(file), audioMd5(fixture(name)));
      if (isFlac(name)) flacTest(file);
      else assert.ok(oggPages(file).every((p) => p.crcOk));
    });

    test(`${name} by ${kind}: clearing keeps the stream and what the container needs`, needs('mutagen', 'ffmpeg', ...(isFlac(name) ? ['flac'] : [])), async () => {
      const tagged = await addon.writeTagsToBuffer(readFixture(name), fullTags);
      const file = await clearVia(kind, tagged, name.split('/').pop());
      // FLAC loses its comment block; an Ogg stream keeps an empty comment header.
      const empty = isFlac(name) ? {} : { artists: [], albumArtists: [] };
      assert.deepEqual(await addon.readTags(file), empty);
      const seen = mutagenView(file);
      assert.deepEqual(seen.fields, []);
      assert.deepEqual(seen.pictures, []);
      if (isFlac(name)) {
        assert.deepEqual(flacBlockTypes(file), ['STREAMINFO', 'SEEKTABLE', 'PADDING']);
        flacTest(file);
      } else {
        // The comment header stays, with the encoder's vendor string.
        assert.equal(seen.vendor, mutagenView(fixture(name)).vendor);
      }
      assert.equal(audioMd5(file), audioMd5(fixture(name)));
    });
  }

  test(`${name}: saving the same tags again gives the same bytes; covers through the cover functions`, needs('mutagen'), async () => {
    const once = await addon.writeTagsToBuffer(readFixture(name), fullTags);
    const twice = await addon.writeTagsToBuffer(once, fullTags);
    assert.ok(once.equals(twice));

    const covered = await addon.writeCoverImageToBuffer(readFixture(name), jpeg);
    assert.ok((await addon.readCoverImageFromBuffer(covered)).equals(jpeg));
    const [picture] = mutagenView(tmpFile(covered)).pictures;
    assert.deepEqual([picture.type, picture.mime, picture.width, picture.height], [3, 'image/jpeg', 3, 2]);
  });
}

for (const name of ['vorbis/plain.ogg', 'vorbis/plain.opus']) {
  test(`${name}: a 70,000 character comment and a 300 KB cover span many pages and round-trip`, needs('mutagen', 'ffmpeg'), async () => {
    const cover = Buffer.concat([png, Buffer.alloc(300 * 1024, 7)]);
    const comment = 'c'.repeat(70000);
    const file = tmpCopy(name);
    const before = oggPages(file);
    await addon.writeTags(file, { title: 'Big', comment, image: { data: cover } });

    const read = await addon.readTags(file);
    assert.equal(read.comment, comment);
    assert.ok(read.image.data.equals(cover));
    const seen = mutagenView(file);
    assert.deepEqual(seen.pictures.map((p) => p.sha), [sha256(cover)]);

    const pages = oggPages(file);
    assert.ok(pages.length >= before.length + 6);
    assert.ok(pages.every((p) => p.crcOk));
    assert.deepEqual(pages.map((p) => p.sequence), pages.map((_, i) => i));
    // Pages on which no packet ends carry no granule position; header pages where one ends carry 0.
    for (const page of pages.slice(1, pages.length - (before.length - 2))) {
      assert.equal(page.granule, page.ends === 0 ? -1 : 0);
    }
    assert.deepEqual(pages.slice(-(before.length - 2)).map((p) => [p.granule, p.flags]), before.slice(2).map((p) => [p.granule, p.flags]));
    assert.equal(audioMd5(file), audioMd5(fixture(name)));

    // Shrinking back renumbers the audio pages again.
    await addon.writeTags(file, { title: 'Small' });
    const shrunk = oggPages(file);
    assert.ok(shrunk.every((p) => p.crcOk));
    assert.deepEqual(shrunk.map((p) => p.sequence), shrunk.map((_, i) => i));
    assert.equal(audioMd5(file), audioMd5(fixture(name)));
  });
}

test('Ogg Vorbis: the comment and the setup header share a page, and still do after a write', needs('mutagen', 'ffmpeg'), async () => {
  const pages = oggPages(fixture('vorbis/plain.ogg'));
  assert.equal(pages[1].ends, 2);
  const file = tmpFile(await addon.writeTagsToBuffer(readFixture('vorbis/plain.ogg'), { title: 'T' }), 'x.ogg');
  assert.equal(oggPages(file)[1].ends, 2);
  assert.equal(audioMd5(file), audioMd5(fixture('vorbis/plain.ogg')));
});

test('FLAC without padding grows once and then rewrites in place', needs('ffmpeg', 'flac'), async () => {
  const file = tmpCopy('vorbis/no-padding.flac');
  await addon.writeTags(file, { title: 'Grown' });
  const grown = fs.statSync(file).size;
  assert.deepEqual(flacBlockTypes(file), ['STREAMINFO', 'SEEKTABLE', 'VORBIS_COMMENT', 'PADDING']);
  await addon.writeTags(file, { title: 'Grown a little more', artists: ['A'] });
  assert.equal(fs.statSync(file).size, grown);
  flacTest(file);
  assert.equal(audioMd5(file), audioMd5(fixture('vorbis/no-padding.flac')));
});

test('FLAC whose padding is not the last block: the padding is taken up and the audio stays put', needs('ffmpeg', 'flac'), async () => {
  const original = readFixture('vorbis/padding-first.flac');
  const result = await addon.writeTagsToBuffer(original, { title: 'Moved nothing', image: { data: png } });
  assert.equal(result.length, original.length);
  const file = tmpFile(result, 'x.flac');
  assert.deepEqual(flacBlockTypes(file), ['STREAMINFO', 'SEEKTABLE', 'VORBIS_COMMENT', 'PICTURE', 'PADDING']);
  flacTest(file);
  assert.equal(audioMd5(file), audioMd5(fixture('vorbis/padding-first.flac')));
});

test('FLAC with an ID3v2 tag in front: only the Vorbis Comment is read and changed', needs('mutagen', 'ffmpeg'), async () => {
  const original = readFixture('vorbis/id3v2.flac');
  const id3Length = 10 + ((original[6] << 21) | (original[7] << 14) | (original[8] << 7) | original[9]);
  assert.deepEqual(await addon.readTags(fixture('vorbis/id3v2.flac')), { artists: [], albumArtists: [] });
  for (const result of [
    await addon.writeTagsToBuffer(original, fullTags),
    await addon.clearTagsToBuffer(original),
  ]) {
    assert.ok(result.subarray(0, id3Length).equals(original.subarray(0, id3Length)));
    assert.equal(result.toString('latin1', id3Length, id3Length + 4), 'fLaC');
  }
  const file = tmpCopy('vorbis/id3v2.flac');
  await addon.writeTags(file, fullTags);
  assert.ok(fs.readFileSync(file).subarray(0, id3Length).equals(original.subarray(0, id3Length)));
  assert.equal((await addon.readTags(file)).title, fullTags.title);
  const id3 = python(
    'import json, sys\nfrom mutagen.id3 import ID3\nt = ID3(sys.argv[1])\nprint(json.dumps([str(t["TIT2"]), t.version[1]]))',
    file,
  );
  assert.deepEqual(id3, ['Front title', 3]);
  assert.equal(audioMd5(file), audioMd5(fixture('vorbis/id3v2.flac')));
});

test('numbers stored as n/m and totals under their other names read as number and total', needs('mutagen'), async () => {
  const cases = [
    ['vorbis/pairs.flac', { title: 'Pairs', track: { no: 3, of: 12 }, disc: { no: 1, of: 2 } }],
    ['vorbis/totals.ogg', { track: { no: 3, of: 12 }, disc: { no: 2, of: 4 } }],
  ];
  for (const [name, expected] of cases) {
    assert.deepEqual(await addon.readTags(fixture(name)), { artists: [], albumArtists: [], ...expected });
    assert.deepEqual(await addon.readTagsFromBuffer(readFixture(name)), { artists: [], albumArtists: [], ...expected });
  }
  // A field the tag operations do not know survives a write unchanged.
  const file = tmpFile(await addon.writeTagsToBuffer(readFixture('vorbis/totals.ogg'), { title: 'T' }), 'x.ogg');
  assert.deepEqual(mutagenView(file).fields.filter(([k]) => k === 'Custom'), [['Custom', 'kept']]);
});

test('a FLAC cover over the 16 MiB block limit is refused with its message and the file is kept', async () => {
  const file = tmpCopy('vorbis/plain.flac');
  const before = sha256(fs.readFileSync(file));
  const huge = Buffer.concat([png, Buffer.alloc(17 << 20)]);
  const message = 'Flac: Attempted to read/write an abnormally large amount of data';
  await assert.rejects(addon.writeTags(file, { image: { data: huge } }), { message: `Failed to write audio to buffer: ${message}` });
  await assert.rejects(addon.writeCoverImageToFile(file, huge), { message: `Failed to write cover image to buffer: Failed to write audio to buffer: ${message}` });
  assert.equal(sha256(fs.readFileSync(file)), before);
});
