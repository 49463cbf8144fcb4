'use strict';
// Files of containers we hold no reader for, and the supported files that stand closest
// to them, through all ten functions by path and by Buffer. A foreign file is refused by
// every function and no changing call alters a byte of it: a tag written in front of a
// WebM or an Ogg FLAC file leaves a file its players no longer open.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, readFixture, tmpCopy, tmpFile, python, audioMd5, needs, runTool, sha256, png, fullRecord } = require('./helpers');

const foreign = (name) => `foreign/${name}`;

// The first half of a file: its Segment then runs past the end.
const halve = (bytes) => bytes.subarray(0, bytes.length >> 1);

// A byte of the second Ogg page changed, which the page's CRC then refuses.
function flipInSecondPage(bytes) {
  const copy = Buffer.from(bytes);
  copy[copy.indexOf('OggS', 4) + 40] ^= 0xff;
  return copy;
}

// One row per file. A row moves from `refused` to supported (with what it reads, and
// `id3v2Front` where the tag stands before the audio) once a reader for its container exists;
// `damage` makes a damaged copy of it, which must still be refused; `padded` where its
// writes leave padding behind.
const files = [
  { file: 'mp2-program-stream.mpg', kind: 'MPEG program stream holding MPEG audio', refused: true },
  { file: 'mp2-transport-stream.ts', kind: 'MPEG transport stream holding MPEG audio', refused: true },
  { file: 'pcm-audio.caf', kind: 'Core Audio Format', refused: true },
  { file: 'pcm-audio.w64', kind: 'Wave64', refused: true },
  { file: 'tta-audio.tta', kind: 'True Audio', refused: true },
  { file: 'tracker.mod', kind: 'tracker module whose sample is MPEG frames', refused: true },
  { file: 'image.jpg', kind: 'JPEG image', refused: true },
  { file: 'random.bin', kind: 'random bytes', refused: true },
  { file: 'notes.txt', kind: 'plain text', refused: true },
  // An Ogg stream keeps its comment header when cleared: an empty tag, not none.
  { file: 'flac-audio.oga', kind: 'Ogg FLAC', reads: { artists: [], albumArtists: [] }, cleared: { artists: [], albumArtists: [] }, damage: flipInSecondPage },
  // The Vorbis stream after the Theora stream's first page.
  { file: 'theora-vorbis.ogv', kind: 'Ogg, Theora video before Vorbis audio', reads: { artists: [], albumArtists: [] }, cleared: { artists: [], albumArtists: [] }, damage: flipInSecondPage },
  { file: 'mp3-audio.mka', kind: 'Matroska holding MPEG frames', reads: { artists: [], albumArtists: [] }, damage: halve },
  { file: 'vp8-video.webm', kind: 'WebM, VP8 video', reads: { artists: [], albumArtists: [] }, damage: halve, video: true },
  { file: 'vp9-video.webm', kind: 'WebM, VP9 video', reads: { artists: [], albumArtists: [] }, damage: halve, video: true },
  { file: 'opus-audio.webm', kind: 'WebM, Opus audio', reads: { artists: [], albumArtists: [] }, damage: halve },
  { file: 'wma-audio.wma', kind: 'ASF, WMA audio', reads: { artists: [], albumArtists: [] }, padded: true, damage: (bytes) => bytes.subarray(0, 200) },
  { file: 'pcm-audio-rf64.wav', kind: 'RF64, WAV with its sizes in ds64', reads: {} },
  { file: 'junk-before-frames.mp3', kind: 'MPEG frames behind a few hundred bytes of junk', reads: {}, id3v2Front: true },
  { file: 'mpeg-named.flac', kind: 'MPEG audio named .flac', reads: {}, id3v2Front: true },
  { file: 'id3-in-payload.aac', kind: 'ADTS whose payload holds an ID3v2 header', reads: {}, id3v2Front: true },
  { file: 'two-id3v2.mp3', kind: 'MPEG audio behind two ID3v2 tags', reads: { title: 'New Title', artists: ['New Artist'], albumArtists: [] }, id3v2Front: true },
  { file: 'three-id3v2.aac', kind: 'ADTS behind three ID3v2 tags', reads: { title: 'New Title', artists: ['New Artist'], albumArtists: [] }, id3v2Front: true },
];

const unreadable = 'Failed to read audio file';
// The ten functions, each with its arguments for one file, and the message it refuses with.
const calls = {
  readTags: { args: (p) => [p], message: unreadable },
  readTagsFromBuffer: { args: (p, b) => [b], message: unreadable },
  writeTags: { args: (p) => [p, fullRecord], message: unreadable },
  writeTagsToBuffer: { args: (p, b) => [b, fullRecord], message: unreadable },
  clearTags: { args: (p) => [p], message: unreadable },
  clearTagsToBuffer: { args: (p, b) => [b], message: unreadable },
  readCoverImageFromBuffer: { args: (p, b) => [b], message: unreadable },
  writeCoverImageToBuffer: { args: (p, b) => [b, png], message: `Failed to write cover image to buffer: ${unreadable}` },
  readCoverImageFromFile: { args: (p) => [p], message: unreadable },
  writeCoverImageToFile: { args: (p) => [p, png], message: `Failed to write cover image to buffer: ${unreadable}` },
};

// The ID3v2 tags standing one after another at the start, and where they end.
function leadingTags(bytes) {
  let end = 0;
  let count = 0;
  while (end + 10 <= bytes.length && bytes.toString('latin1', end, end + 3) === 'ID3') {
    const size = ((bytes[end + 6] & 127) << 21) | ((bytes[end + 7] & 127) << 14) | ((bytes[end + 8] & 127) << 7) | (bytes[end + 9] & 127);
    end += 10 + size + (bytes[end + 3] === 4 && bytes[end + 5] & 0x10 ? 10 : 0);
    count++;
  }
  return { count, end };
}
const afterTags = (bytes) => bytes.subarray(leadingTags(bytes).end);

test('every function refuses a foreign file and leaves its bytes as they were', async (t) => {
  const refused = [
    ...files.filter((r) => r.refused),
    ...files.filter((r) => r.damage).map((r) => ({ ...r, kind: `${r.kind}, damaged`, damaged: true })),
  ];
  for (const row of refused) {
    await t.test(`${row.file}: ${row.kind}`, async () => {
      const bytes = row.damaged ? row.damage(readFixture(foreign(row.file))) : readFixture(foreign(row.file));
      const file = tmpFile(bytes, row.file);
      const before = sha256(bytes);
      for (const [name, call] of Object.entries(calls)) {
        await assert.rejects(addon[name](...call.args(file, bytes)), { message: call.message, code: 'GenericFailure' }, name);
        assert.equal(sha256(fs.readFileSync(file)), before, `${name} left the file as it was`);
        assert.equal(sha256(bytes), before, `${name} left the Buffer as it was`);
      }
    });
  }
});

test('the supported files nearest to foreign ones read, write and clear as any other', async (t) => {
  for (const row of files.filter((r) => !r.refused)) {
    await t.test(`${row.file}: ${row.kind}`, async () => {
      const input = readFixture(foreign(row.file));
      const file = tmpCopy(foreign(row.file));
      assert.deepEqual(await addon.readTags(file), row.reads);
      assert.deepEqual(await addon.readTagsFromBuffer(input), row.reads);
      assert.equal(await addon.readCoverImageFromFile(file), null);

      await addon.writeTags(file, fullRecord);
      const written = fs.readFileSync(file);
      assert.deepEqual(await addon.writeTagsToBuffer(input, fullRecord), written, 'Buffer and path agree');
      if (row.id3v2Front) {
        // One tag in front, and every byte behind the old tags kept.
        assert.equal(leadingTags(written).count, 1);
        assert.deepEqual(afterTags(written), afterTags(input));
      }
      const back = await addon.readTags(file);
      assert.deepEqual({ ...back, image: undefined }, { ...fullRecord, image: undefined });
      assert.deepEqual(back.image.data, png);

      await addon.writeCoverImageToFile(file, png);
      assert.deepEqual(await addon.readCoverImageFromFile(file), png);
      assert.deepEqual(await addon.readCoverImageFromBuffer(await addon.writeCoverImageToBuffer(input, png)), png);

      await addon.clearTags(file);
      const cleared = fs.readFileSync(file);
      if (row.id3v2Front) assert.deepEqual(cleared, afterTags(input), 'no tag left in front');
      // A container with padding keeps what the writes before grew it by.
      if (row.padded) assert.deepEqual(await addon.readTagsFromBuffer(await addon.clearTagsToBuffer(input)), row.cleared ?? {});
      else assert.deepEqual(await addon.clearTagsToBuffer(input), cleared);
      assert.deepEqual(await addon.readTags(file), row.cleared ?? {});
    });
  }
});

// The decoded video of a file that holds no audio, as ffmpeg hashes it.
const videoMd5 = (file) => runTool('ffmpeg', 'ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v', '-f', 'md5', '-'], { encoding: 'utf8' }).trim();

test('the supported borderline files keep their audio (or video) through a write', needs('ffmpeg'), () => {
  return Promise.all(files.filter((r) => !r.refused).map(async (row) => {
    const file = tmpCopy(foreign(row.file));
    const md5 = row.video ? videoMd5 : audioMd5;
    const before = md5(file);
    await addon.writeTags(file, { title: 'T' });
    assert.equal(md5(file), before, row.file);
  }));
});

// What mutagen reads of the first ID3v2 tag, and whether another tag stands behind it.
const mutagenView = `
import sys, json
from mutagen.id3 import ID3, ID3NoHeaderError
from mutagen.mp3 import MP3
path = sys.argv[1]
try:
    tag = ID3(path, load_v1=False)
except ID3NoHeaderError:
    tag = None
data = open(path, "rb").read()
end = tag.size if tag else 0
frames = {} if tag is None else {f.FrameID + (":" + f.desc if f.FrameID == "TXXX" else ""): [str(x) for x in f.text] for f in tag.values() if hasattr(f, "text")}
out = {"frames": frames if tag else None, "tagBehind": data[end:end + 3] == b"ID3"}
if path.endswith(".mp3"):
    out["sampleRate"] = MP3(path).info.sample_rate
print(json.dumps(out))
`;

test('several ID3v2 tags in front: a write leaves the written one alone, a clear leaves none', needs('mutagen'), async () => {
  for (const name of ['two-id3v2.mp3', 'three-id3v2.aac']) {
    const file = tmpCopy(foreign(name));
    assert.equal(python(mutagenView, file).tagBehind, true, `${name}: the fixture has a tag behind the first`);
    await addon.writeTags(file, { title: 'Written' });
    const seen = python(mutagenView, file);
    // The first tag's other frames are kept; nothing of the older tags comes back.
    assert.deepEqual(seen.frames, {
      TIT2: ['Written'], TPE1: ['New Artist'], TCOM: ['New Composer'], 'TXXX:MOOD': ['calm'],
    }, name);
    assert.equal(seen.tagBehind, false, name);
    if (name.endsWith('.mp3')) assert.equal(seen.sampleRate, 8000, name);

    await addon.clearTags(file);
    assert.deepEqual(python(mutagenView, file), { frames: null, tagBehind: false, ...(name.endsWith('.mp3') ? { sampleRate: 8000 } : {}) }, name);
  }
});
