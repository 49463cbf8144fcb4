'use strict';
// Real-world variants that other readers read (made by test/fixtures/make/reads.sh): what
// readMetadata gives for each, held against what python3-mutagen, ffprobe or wvunpack read
// of the same file, and, where a write changes how the file stores its tag, what they read
// after a write.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, tmpCopy, python, needs, runTool, audioMd5 } = require('./helpers');

const reads = (name) => `reads/${name}`;

// What ffprobe reads of the first audio stream and of the container.
function probe(file) {
  const out = runTool('ffprobe', 'ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', file], {
    encoding: 'utf8',
  });
  const { streams, format } = JSON.parse(out);
  const audio = streams.find((s) => s.codec_type === 'audio');
  return {
    sampleRate: Number(audio.sample_rate),
    bitsPerSample: audio.bits_per_sample,
    duration: Number(audio.duration ?? format.duration),
    bitrate: Number(audio.bit_rate),
    tags: Object.fromEntries(Object.entries(format.tags ?? {}).map(([k, v]) => [k.toLowerCase(), v])),
  };
}

// The METADATA_BLOCK_PICTURE fields and picture blocks mutagen finds in a FLAC file.
const flacPictures = `
import sys, json, base64
from mutagen.flac import FLAC, Picture
f = FLAC(sys.argv[1])
def view(p):
    return {"type": int(p.type), "mimeType": p.mime, "description": p.desc, "data": p.data.hex()}
fields = [view(Picture(base64.b64decode(v))) for v in f.get("METADATA_BLOCK_PICTURE", [])]
print(json.dumps({"fields": fields, "blocks": [view(p) for p in f.pictures]}))
`;

// What wvunpack says of a WavPack file's source and length.
function wvunpackInfo(file) {
  const out = runTool('wavpack', 'wvunpack', ['-s', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const rate = /at (\d+) Hz/.exec(out);
  const [, h, m, s] = /duration:\s+(\d+):(\d+):([\d.]+)/.exec(out);
  return { sampleRate: Number(rate[1]), duration: Number(h) * 3600 + Number(m) * 60 + Number(s), oneBit: /1-bit DSD/.test(out) };
}

// What mutagen reads of an ID3v2 tag, and of the MPEG stream where it finds one.
const mutagenMpeg = `
import sys, json
from mutagen.id3 import ID3
from mutagen.mp3 import MP3
tag = ID3(sys.argv[1])
out = {"title": str(tag["TIT2"]), "artist": str(tag["TPE1"])}
try:
    info = MP3(sys.argv[1]).info
    out.update(sampleRate=info.sample_rate, duration=info.length)
except Exception:
    pass
print(json.dumps(out))
`;

// The length of the 16-bit mono audio ffmpeg decodes, in seconds at 8000 Hz.
function decodedSeconds(file) {
  const pcm = runTool('ffmpeg', 'ffmpeg', ['-v', 'error', '-i', file, '-f', 's16le', '-ac', '1', '-ar', '8000', '-'], { maxBuffer: 64 << 20 });
  return pcm.length / 2 / 8000;
}

// The frames ffprobe decodes, over the rate: the length of the audio present.
function decodedFrames(file) {
  const out = runTool('ffprobe', 'ffprobe', ['-v', 'error', '-count_frames', '-print_format', 'json', '-show_streams', file], {
    encoding: 'utf8',
  });
  return Number(JSON.parse(out).streams[0].nb_read_frames);
}

// The title and artist of each MPEG row, as mutagen reads them too; the stream where mutagen finds one.
function checkMpeg(meta, file, { title, stream }) {
  const seen = python(mutagenMpeg, file);
  assert.deepEqual({ title: meta.fields.title, artist: meta.fields.artist }, { title, artist: 'Reads' });
  assert.deepEqual({ title: seen.title, artist: seen.artist }, { title, artist: 'Reads' });
  assert.equal(meta.properties.container, 'MPEG');
  if (!stream) {
    assert.equal(meta.properties.duration, undefined);
    return;
  }
  assert.equal(meta.properties.sampleRate, seen.sampleRate);
  // Their length keeps the encoder's delay and padding, which ours leaves out.
  assert.ok(Math.abs(meta.properties.duration - seen.duration) < 0.05, `${meta.properties.duration} against ${seen.duration}`);
  assert.ok(Math.abs(meta.properties.duration - probe(file).duration) < 0.05);
}

// The sizes an RF64 or BW64 file's ds64 chunk holds, and the 32-bit fields standing for them.
function ds64Sizes(bytes) {
  assert.equal(bytes.toString('latin1', 12, 16), 'ds64');
  const data = bytes.indexOf('data', 12 + 8 + bytes.readUInt32LE(16));
  return {
    riff: Number(bytes.readBigUInt64LE(20)), data: Number(bytes.readBigUInt64LE(28)),
    riffField: bytes.readUInt32LE(4), dataField: bytes.readUInt32LE(data + 4),
  };
}

// What mutagen reads of an AIFF file's ID3v2 tag.
const mutagenAiff = `
import sys, json
from mutagen.aiff import AIFF
tags = AIFF(sys.argv[1]).tags
print(json.dumps({"version": list(tags.version), "frames": {k: [str(t) for t in v.text] for k, v in tags.items()}}))
`;

// The ids of a FORM file's chunks.
function formChunks(bytes) {
  const ids = [];
  for (let at = 12; at + 8 <= bytes.length; at += 8 + bytes.readUInt32BE(at + 4) + (bytes.readUInt32BE(at + 4) & 1)) {
    ids.push(bytes.toString('latin1', at, at + 4));
  }
  return ids;
}

const pictureView = (p) => ({ type: p.type, mimeType: p.mimeType, description: p.description, data: Buffer.from(p.data).toString('hex') });

// One row per variant: what readMetadata must give, and how an independent reader checks it.
const rows = [
  {
    file: 'gnre-type18.m4a',
    fault: 'MP4 gnre whose data atom has type 18',
    tools: ['mutagen', 'ffprobe'],
    check: (meta, file) => {
      assert.deepEqual(meta.fields.genres, ['Rock']);
      assert.equal(meta.tags.genre, 'Rock');
      assert.deepEqual(python('import sys, json; from mutagen.mp4 import MP4; print(json.dumps(MP4(sys.argv[1]).tags["\\xa9gen"]))', file), ['Rock']);
      assert.equal(probe(file).tags.genre, 'Rock');
    },
  },
  {
    file: 'field-picture.flac',
    fault: 'FLAC whose cover is a METADATA_BLOCK_PICTURE field of its Vorbis comment',
    tools: ['mutagen'],
    check: async (meta, file) => {
      const seen = python(flacPictures, file);
      assert.deepEqual(seen.blocks, [], 'the fixture has no picture block');
      assert.deepEqual(meta.pictures.map(pictureView), seen.fields.map((p) => ({ ...p, type: 'front cover' })));
      assert.equal(seen.fields[0].type, 3);
      assert.equal(meta.fields.title, 'Field picture');
      assert.ok(!meta.native.some((item) => /^METADATA_BLOCK_PICTURE$/i.test(item.key)), 'the field is no native item');
      const cover = await addon.readCoverImageFromFile(file);
      assert.equal(Buffer.from(cover).toString('hex'), seen.fields[0].data);
    },
  },
  ...['alaw', 'ulaw'].map((law) => ({
    file: `${law}-16.aifc`,
    fault: `AIFC ${law} whose common chunk gives 16 bits`,
    tools: ['ffprobe'],
    check: (meta, file) => {
      const seen = probe(file);
      assert.equal(seen.bitsPerSample, 8, 'ffprobe reads the stored size');
      assert.equal(meta.properties.bitsPerSample, seen.bitsPerSample);
      assert.equal(meta.properties.duration, seen.duration);
      assert.equal(meta.properties.bitrate, seen.bitrate);
      assert.equal(meta.properties.durationEstimated, undefined);
    },
  })),
  {
    file: 'tag-only.id3',
    fault: 'an ID3v2 tag and nothing behind it',
    tools: ['mutagen'],
    check: (meta, file) => checkMpeg(meta, file, { title: 'Tag alone' }),
  },
  {
    file: 'cut-first-frame.mp3',
    fault: 'an ID3v2 tag, then a first frame the end of the file cuts short',
    tools: ['mutagen'],
    check: (meta, file) => {
      checkMpeg(meta, file, { title: 'Cut in the first frame' });
      assert.equal(meta.properties.sampleRate, 44100);
    },
  },
  {
    file: 'far-audio.mp3',
    fault: 'the first frame 1044 bytes behind the ID3v2 tag',
    tools: ['mutagen', 'ffprobe'],
    check: (meta, file) => checkMpeg(meta, file, { title: 'Far audio', stream: true }),
  },
  {
    file: 'zero-run.mp3',
    fault: 'the first frame behind 3000 zero bytes after the ID3v2 tag',
    tools: ['mutagen', 'ffprobe'],
    check: (meta, file) => checkMpeg(meta, file, { title: 'Zero run', stream: true }),
  },
  {
    file: 'cut-count.mp3',
    fault: 'a stored frame count past the frames present, behind a tag larger than the stream',
    tools: ['mutagen', 'ffprobe'],
    check: (meta, file) => {
      const present = (decodedFrames(file) * 1152) / 44100;
      assert.equal(meta.properties.durationEstimated, true);
      // Less the encoder's delay, at most a frame.
      assert.ok(present - meta.properties.duration >= 0 && present - meta.properties.duration < 1152 / 44100,
        `${meta.properties.duration} against ${present}`);
      assert.ok(python(mutagenMpeg, file).duration > present + 0.5, 'the stored count says more');
    },
  },
  ...['rf64.wav', 'bw64.wav', 'rf64-cut.wav'].map((file) => ({
    file,
    fault: file === 'rf64-cut.wav' ? 'RF64 whose ds64 data size runs past the end of the file' : `${file.slice(0, 4).toUpperCase()}, sizes in ds64`,
    tools: ['ffprobe', 'ffmpeg'],
    check: (meta, path) => {
      const seen = probe(path);
      assert.equal(meta.properties.container, 'WAV');
      assert.equal(meta.properties.sampleRate, seen.sampleRate);
      // ffprobe gives a cut file the length its header stores: the decoded samples tell.
      assert.equal(meta.properties.duration, decodedSeconds(path));
      if (file !== 'rf64-cut.wav') assert.equal(meta.properties.duration, seen.duration);
      assert.equal(meta.properties.durationEstimated, file === 'rf64-cut.wav' ? true : undefined);
    },
  })),
  ...['id3v22.aiff', 'id3v22-short-chunk.aiff'].map((file) => ({
    file,
    fault: file === 'id3v22.aiff' ? 'AIFF whose ID3 chunk holds ID3v2.2' : 'AIFF whose ID3 chunk leaves the ID3v2.2 tag\'s padding out',
    tools: ['mutagen'],
    check: (meta, path) => {
      const seen = python(mutagenAiff, path);
      assert.deepEqual(seen.version, [2, 2, 0]);
      assert.deepEqual(meta.tagTypes, ['ID3v2.2']);
      assert.deepEqual(
        { title: meta.fields.title, artist: meta.fields.artist, album: meta.fields.album },
        { title: seen.frames.TIT2[0], artist: seen.frames.TPE1[0], album: seen.frames.TALB[0] },
      );
    },
  })),
  {
    file: 'dsd64.wv',
    fault: 'WavPack DSD64',
    tools: ['wavpack'],
    check: async (meta, file) => {
      const seen = wvunpackInfo(file);
      assert.ok(seen.oneBit);
      assert.equal(meta.properties.sampleRate, seen.sampleRate);
      assert.equal(meta.properties.duration, seen.duration);
      assert.equal(meta.properties.bitsPerSample, 1);
      // The same audio as its DSF source.
      const { properties: dsf } = await addon.readMetadata(fixture('dsd/plain.dsf'));
      assert.equal(meta.properties.sampleRate, dsf.sampleRate);
      assert.equal(meta.properties.duration, dsf.duration);
    },
  },
];

test('reads the variants other readers read, by path and by Buffer', async (t) => {
  for (const row of rows) {
    await t.test(`${row.file}: ${row.fault}`, needs(...row.tools), async () => {
      const file = fixture(reads(row.file));
      const meta = await addon.readMetadata(file);
      assert.deepEqual(await addon.readMetadataFromBuffer(fs.readFileSync(file)), meta, 'Buffer and path agree');
      await row.check(meta, file);
    });
  }
});

test('a write moves a FLAC cover from its comment field to a picture block', needs('mutagen'), async () => {
  const file = tmpCopy(reads('field-picture.flac'));
  const before = python(flacPictures, file).fields;
  await addon.writeTags(file, { title: 'Written' });
  const after = python(flacPictures, file);
  assert.deepEqual(after, { fields: [], blocks: before });
  assert.equal((await addon.readMetadata(file)).pictures.length, 1);
});

test('a write into a file that is an ID3v2 tag alone, or cut in its first frame, keeps what follows the tag', needs('mutagen'), async () => {
  for (const name of ['tag-only.id3', 'cut-first-frame.mp3']) {
    const file = tmpCopy(reads(name));
    const before = fs.readFileSync(file);
    const tagEnd = (bytes) => 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
    await addon.writeTags(file, { title: 'Written' });
    const after = fs.readFileSync(file);
    assert.deepEqual(after.subarray(tagEnd(after)), before.subarray(tagEnd(before)), name);
    assert.deepEqual(python(mutagenMpeg, file), { title: 'Written', artist: 'Reads' }, name);
    await addon.clearTags(file);
    assert.deepEqual(fs.readFileSync(file), before.subarray(tagEnd(before)), name);
  }
});

test('RF64 and BW64 take a tag as WAV does, with the sizes in ds64 kept right', needs('ffprobe', 'ffmpeg'), async () => {
  for (const name of ['rf64.wav', 'bw64.wav', 'rf64-cut.wav']) {
    const file = tmpCopy(reads(name));
    const before = fs.readFileSync(file);
    const md5 = audioMd5(file);
    const { duration } = await addon.readMetadata(file).then((m) => m.properties);
    await addon.writeTags(file, { title: `Title of ${name}`, artists: ['Artist'] });
    const after = fs.readFileSync(file);
    // The container's size in ds64, the data's as the bytes present; the 32-bit fields the marker.
    const dataPresent = name === 'rf64-cut.wav' ? before.length - before.indexOf('data', 20) - 8 : ds64Sizes(before).data;
    assert.deepEqual(ds64Sizes(after), { riff: after.length - 8, data: dataPresent, riffField: 0xffffffff, dataField: 0xffffffff }, name);
    const seen = probe(file);
    assert.equal(seen.tags.title, `Title of ${name}`, name);
    assert.equal(seen.duration, duration, name);
    assert.equal(audioMd5(file), md5, name);
    assert.deepEqual(await addon.readTags(file), { title: `Title of ${name}`, artists: ['Artist'], albumArtists: [] }, name);

    await addon.clearTags(file);
    assert.equal(ds64Sizes(fs.readFileSync(file)).riff, fs.statSync(file).size - 8, name);
    assert.deepEqual(await addon.readTags(file), {}, name);
  }
});

test('a write into an AIFF with an ID3v2.2 chunk replaces it with one 2.4 chunk that keeps the old fields', needs('mutagen'), async () => {
  for (const name of ['id3v22.aiff', 'id3v22-short-chunk.aiff']) {
    const file = tmpCopy(reads(name));
    await addon.writeTags(file, { year: 2001 });
    assert.deepEqual(formChunks(fs.readFileSync(file)).filter((id) => id.trim().toUpperCase() === 'ID3'), ['ID3 '], name);
    assert.deepEqual(python(mutagenAiff, file), {
      version: [2, 4, 0],
      frames: { TIT2: ['Old title'], TPE1: ['Old artist'], TALB: ['Old album'], TDRC: ['2001'] },
    }, name);
  }
});
