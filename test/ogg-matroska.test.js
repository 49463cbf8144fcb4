'use strict';
// Ogg and Matroska files laid out as other muxers and recorders lay them out: a Skeleton
// before the audio stream, junk between pages, live recordings of unknown size, SeekHeads
// with no room to grow. Each row reads the file, writes it, and has the independent
// readers read the result.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, tmpCopy, sha256, python, audioMd5, needs, runTool } = require('./helpers');

// --- Ogg -----------------------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, i) => {
  let r = i << 24;
  for (let bit = 0; bit < 8; bit++) r = r & 0x80000000 ? (r << 1) ^ 0x04c11db7 : r << 1;
  return r >>> 0;
});
function oggCrc(bytes) {
  let crc = 0;
  for (const b of bytes) crc = ((crc << 8) ^ crcTable[((crc >>> 24) ^ b) & 0xff]) >>> 0;
  return crc;
}

// Every page whose CRC checks, found by its capture pattern wherever it stands.
function oggPages(bytes) {
  const pages = [];
  for (let at = bytes.indexOf('OggS'); at >= 0 && at + 27 <= bytes.length; at = bytes.indexOf('OggS', at + 1)) {
    const segments = bytes[at + 26];
    if (at + 27 + segments > bytes.length) continue;
    let length = 27 + segments;
    for (let i = 0; i < segments; i++) length += bytes[at + 27 + i];
    if (at + length > bytes.length) continue;
    const page = Buffer.from(bytes.subarray(at, at + length));
    const stored = page.readUInt32LE(22);
    page.writeUInt32LE(0, 22);
    if (oggCrc(page) !== stored) continue;
    pages.push({ at, bytes: bytes.subarray(at, at + length), serial: page.readUInt32LE(14), sequence: page.readUInt32LE(18) });
    at += length - 1;
  }
  return pages;
}

// Each stream's pages are numbered on from 0 without a gap.
function assertNumbered(pages) {
  const next = new Map();
  for (const p of pages) {
    assert.equal(p.sequence, next.get(p.serial) ?? 0, `serial ${p.serial}`);
    next.set(p.serial, p.sequence + 1);
  }
}

const otherPages = (pages, serial) => pages.filter((p) => p.serial !== serial).map((p) => sha256(p.bytes));

const mutagenOgg = `
import json, sys, mutagen
f = mutagen.File(sys.argv[1])
print(json.dumps({'kind': type(f).__name__, 'title': (f.tags or {}).get('title', [None])[0], 'length': round(f.info.length, 2)}))
`;

function ffprobeAudio(file) {
  const out = JSON.parse(runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file],
    { encoding: 'utf8' }));
  const audio = out.streams.find((s) => s.codec_type === 'audio');
  return { codec: audio.codec_name, title: audio.tags?.title ?? audio.tags?.TITLE, duration: Number(out.format.duration) };
}

const audioSerial = 1234;
const oggRows = [
  { file: 'ogg/skeleton.ogg', what: 'a Skeleton before the Vorbis stream', container: 'Ogg Vorbis', kind: 'OggVorbis' },
  { file: 'ogg/skeleton.opus', what: 'a Skeleton before the Opus stream', container: 'Opus', kind: 'OggOpus' },
  { file: 'ogg/junk.ogg', what: 'junk between the pages', container: 'Ogg Vorbis', kind: 'OggVorbis' },
  { file: 'ogg/skeleton-index.ogg', what: 'a Skeleton index of byte offsets', container: 'Ogg Vorbis', kind: 'OggVorbis',
    refused: /Skeleton's index holds byte positions/ },
];

for (const row of oggRows) {
  test(`Ogg, ${row.what}: read as the independent readers read it, written ${row.refused ? 'never' : 'with every other page kept'}`,
    needs('mutagen', 'ffprobe'), async () => {
      const file = tmpCopy(row.file);
      const original = fs.readFileSync(file);
      const probed = ffprobeAudio(file);
      const { properties, fields } = await addon.readMetadata(file);
      assert.equal(properties.container, row.container);
      assert.equal(fields.title, probed.title);
      assert.ok(Math.abs(properties.duration - probed.duration) < 0.05, `${properties.duration} against ${probed.duration}`);

      // A title long enough to need more pages: every later page of the stream is renumbered.
      const title = 'T'.repeat(9000);
      if (row.refused) {
        await assert.rejects(addon.writeMetadata(file, { fields: { title } }), row.refused);
        assert.ok(fs.readFileSync(file).equals(original));
        return;
      }
      await addon.writeMetadata(file, { fields: { title } });
      const written = fs.readFileSync(file);
      const pages = oggPages(written);
      assertNumbered(pages);
      assert.deepEqual(otherPages(pages, audioSerial), otherPages(oggPages(original), audioSerial));
      assert.deepEqual(python(mutagenOgg, file), { kind: row.kind, title, length: python(mutagenOgg, fixture(row.file)).length });
      assert.equal(ffprobeAudio(file).title, title);
      assert.equal((await addon.readMetadata(file)).properties.duration, properties.duration);
    });
}

// --- Matroska ------------------------------------------------------------------------

// What mkvextract finds: each SimpleTag's name and text; and what mkvmerge complains of.
function mkvView(file) {
  const xml = runTool('mkvtoolnix', 'mkvextract', [file, 'tags', '-'], { encoding: 'utf8' });
  const fields = [...xml.matchAll(/<Simple>\s*<Name>([^<]*)<\/Name>\s*<String>([^<]*)<\/String>/g)].map(([, k, v]) => [k, v]);
  const info = JSON.parse(runTool('mkvtoolnix', 'mkvmerge', ['-J', file], { encoding: 'utf8' }));
  return { fields, errors: [...info.errors, ...info.warnings] };
}

// The decoded audio's length, as ffmpeg decodes it.
function decodedSeconds(file) {
  const pcm = runTool('ffmpeg', 'ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a', '-ac', '1', '-ar', '48000', '-f', 's16le', '-'],
    { maxBuffer: 1 << 26 });
  return pcm.length / 2 / 48000;
}

const matroskaRows = [
  // A Segment of unknown size, no Duration: the free space after the SeekHead takes the tags.
  { file: 'matroska/live-pipe.webm', what: 'written by ffmpeg to a pipe' },
  // Clusters of unknown size too, and nothing that points into them: a SeekHead goes in
  // before them, the tags after the last.
  { file: 'matroska/live-recorder.webm', what: "recorded by a browser's recorder", tagsAfterClusters: true },
  // No free space after a SeekHead that names no Tags: a second SeekHead at the end names them.
  { file: 'matroska/tight-seek-head.webm', what: 'whose SeekHead has no room to grow', tagsAfterClusters: true },
];

for (const row of matroskaRows) {
  test(`WebM ${row.what}: the duration read, the tags written where mkvextract and ffprobe find them`,
    needs('mkvtoolnix', 'ffmpeg', 'ffprobe'), async () => {
      const file = tmpCopy(row.file);
      const audio = audioMd5(file);
      const { properties } = await addon.readMetadata(file);
      assert.ok(Math.abs(properties.duration - decodedSeconds(file)) < 0.05, `${properties.duration}`);

      for (const title of ['Live title', 'A longer title '.repeat(40)]) {
        await addon.writeMetadata(file, { fields: { title, artists: ['A'] } });
        const seen = mkvView(file);
        assert.deepEqual(seen.errors, []);
        assert.deepEqual(seen.fields.filter(([k]) => k === 'TITLE'), [['TITLE', title]]);
        assert.equal(ffprobeAudio(file).title ?? ffprobeFormatTitle(file), title);
        assert.equal((await addon.readMetadata(file)).fields.title, title);
        assert.equal(audioMd5(file), audio);
      }
      const written = fs.readFileSync(file);
      if (row.tagsAfterClusters) assert.ok(written.lastIndexOf(Buffer.from('1254c367', 'hex')) > written.lastIndexOf(Buffer.from('1f43b675', 'hex')));

      await addon.clearTags(file);
      assert.deepEqual(mkvView(file), { fields: [], errors: [] });
      assert.equal(audioMd5(file), audio);
      assert.ok(Math.abs((await addon.readMetadata(file)).properties.duration - properties.duration) < 1e-9);
    });
}

function ffprobeFormatTitle(file) {
  const out = JSON.parse(runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_format', '-of', 'json', file], { encoding: 'utf8' }));
  const tags = out.format.tags ?? {};
  return tags.title ?? tags.TITLE;
}
