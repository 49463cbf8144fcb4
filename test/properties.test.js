'use strict';
// readMetadata and readMetadataFromBuffer: the audio properties of every container against
// independent readers, the tag types in file order, the tags as readTags gives them, and
// the calling convention the other functions share.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addon, fixture, readFixture, needs, python, mp3Frames, tmpFile } = require('./helpers');

// One row per fixture. `container` is what we name it. The other columns say where the
// expected values come from:
//   duration: 'ffprobe' (the stream's duration, the default), 'decoded' (the samples ffmpeg
//     decodes, for formats whose stored duration ffprobe does not trim) or 'mutagen';
//   tolerance: how far the duration may be off, in seconds (default one millisecond).
const rows = [
  { file: 'vorbis/plain.flac', container: 'FLAC' },
  { file: 'oggflac/plain.oga', container: 'Ogg FLAC' },
  // ffprobe's duration counts the preroll.
  { file: 'asf/plain.wma', container: 'ASF', duration: 'mutagen' },
  { file: 'iff/plain.wav', container: 'WAV' },
  { file: 'iff/odd.wav', container: 'WAV' },
  { file: 'iff/plain.aiff', container: 'AIFF' },
  { file: 'iff/plain.aifc', container: 'AIFF' },
  { file: 'ape/plain.ape', container: 'APE' },
  { file: 'ape/plain.wv', container: 'WavPack' },
  // ffprobe gives no duration for Musepack SV8.
  { file: 'ape/plain.mpc', container: 'Musepack', duration: 'mutagen' },
  // MPEG audio and ADTS: what ffmpeg decodes (less the encoder's delay and padding where a
  // header gives them), within one frame; so is AAC in MP4, whose last frame ffmpeg decodes whole.
  { file: 'mpeg/cbr-info.mp3', container: 'MPEG', duration: 'decoded', tolerance: 1152 / 44100 },
  { file: 'mpeg/cbr-plain.mp3', container: 'MPEG', duration: 'decoded', tolerance: 1152 / 48000 },
  { file: 'mpeg/vbr-xing.mp3', container: 'MPEG', duration: 'decoded', tolerance: 1152 / 44100 },
  { file: 'mpeg/vbr-plain.mp3', container: 'MPEG', duration: 'decoded', tolerance: 1152 / 44100 },
  { file: 'mpeg/mpeg2-mono.mp3', container: 'MPEG', duration: 'decoded', tolerance: 576 / 22050 },
  { file: 'mpeg/mpeg2-stereo.mp3', container: 'MPEG', duration: 'decoded', tolerance: 576 / 24000 },
  { file: 'mpeg/mpeg25.mp3', container: 'MPEG', duration: 'decoded', tolerance: 576 / 8000 },
  { file: 'mpeg/layer2.mp2', container: 'MPEG', duration: 'decoded', tolerance: 1152 / 32000 },
  { file: 'mpeg/truncated.mp3', container: 'MPEG', duration: 'decoded', tolerance: 1152 / 44100 },
  { file: 'mpeg/lc.aac', container: 'AAC', duration: 'decoded', tolerance: 1024 / 44100 },
  { file: 'mpeg/main.aac', container: 'AAC', duration: 'decoded', tolerance: 1024 / 22050 },
  { file: 'mp4/aac-edit.m4a', container: 'MP4', duration: 'decoded', tolerance: 1024 / 44100 },
  { file: 'mp4/alac16.m4a', container: 'MP4' },
  { file: 'mp4/alac24.m4a', container: 'MP4' },
];

// Properties must never be a made-up zero: absent or a real value.
function assertNoEmptyValues(properties, label) {
  for (const [key, value] of Object.entries(properties)) {
    assert.ok(value !== 0 && value !== '' && !Number.isNaN(value), `${label}: ${key} is ${value}`);
  }
}

function ffprobeStream(file) {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-select_streams', 'a:0', '-show_streams', '-of', 'json', file],
    { encoding: 'utf8' },
  );
  return JSON.parse(out).streams[0];
}

// The samples per channel that ffmpeg decodes, at the stream's own rate.
function decodedSamples(file, channels) {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-f', 's16le', '-'], {
    maxBuffer: 256 << 20,
  });
  return pcm.length / 2 / channels;
}

function mutagenLength(file) {
  return python('import sys, json, mutagen; print(json.dumps(mutagen.File(sys.argv[1]).info.length))', file);
}

function expectedDuration(row, file, stream) {
  const rate = Number(stream.sample_rate);
  switch (row.duration ?? 'ffprobe') {
    case 'decoded':
      return decodedSamples(file, stream.channels) / rate;
    case 'mutagen':
      return mutagenLength(file);
    default:
      return Number(stream.duration);
  }
}

test('path and Buffer give the same record; tags are what readTags gives', async () => {
  for (const { file } of rows) {
    const byPath = await addon.readMetadata(fixture(file));
    assert.deepEqual(await addon.readMetadataFromBuffer(readFixture(file)), byPath, file);
    assert.deepEqual(Object.keys(byPath), ['properties', 'tagTypes', 'tags', 'fields', 'pictures', 'native'], file);
    assert.deepEqual(byPath.tags, await addon.readTags(fixture(file)), file);
    assertNoEmptyValues(byPath.properties, file);
  }
});

test('container, sample rate, channels and duration agree with independent readers',
  needs('ffprobe', 'ffmpeg', 'mutagen'), async () => {
    for (const row of rows) {
      const file = fixture(row.file);
      const { properties } = await addon.readMetadata(file);
      const stream = ffprobeStream(file);
      assert.equal(properties.container, row.container, row.file);
      assert.equal(properties.sampleRate, Number(stream.sample_rate), row.file);
      assert.equal(properties.channels, stream.channels, row.file);
      const expected = expectedDuration(row, file, stream);
      const tolerance = row.tolerance ?? 0.001;
      assert.ok(typeof properties.duration === 'number', `${row.file}: no duration`);
      assert.ok(Math.abs(properties.duration - expected) <= tolerance,
        `${row.file}: duration ${properties.duration}, expected ${expected} within ${tolerance}`);
    }
  });

// The codec name ffprobe's codec and profile stand for. MPEG audio names its version,
// which follows from the sample rate.
function codecOf(stream) {
  const rate = Number(stream.sample_rate);
  const version = rate >= 32000 ? 'MPEG-1' : rate >= 16000 ? 'MPEG-2' : 'MPEG-2.5';
  switch (stream.codec_name) {
    case 'mp3': return `${version} Layer 3`;
    case 'mp2': return `${version} Layer 2`;
    case 'aac': return { LC: 'AAC LC', Main: 'AAC Main', 'HE-AAC': 'HE-AAC', 'HE-AACv2': 'HE-AACv2' }[stream.profile];
    case 'alac': return 'ALAC';
    default: return stream.codec_name;
  }
}

// The bytes of the audio packets ffprobe reads: frames without a VBR header's frame.
function packetBytes(file) {
  const out = execFileSync('ffprobe',
    ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'packet=size', '-of', 'json', file],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  return JSON.parse(out).packets.reduce((sum, packet) => sum + Number(packet.size), 0);
}

test('MPEG, ADTS and MP4: codec, bit depth and bitrate agree with ffprobe; a cut file is an estimate',
  needs('ffprobe', 'ffmpeg'), async () => {
    const cutMp4 = tmpFile(readFixture('mp4/aac-edit.m4a').subarray(0, 3000), 'cut.m4a');
    const cases = [
      ...rows.filter((row) => ['MPEG', 'AAC', 'MP4'].includes(row.container)),
      { file: cutMp4, duration: 'decoded', tolerance: 1024 / 44100 },
    ];
    for (const row of cases) {
      const file = row.file === cutMp4 ? cutMp4 : fixture(row.file);
      const cut = /truncated|cut/.test(row.file);
      const { properties } = await addon.readMetadata(file);
      const stream = ffprobeStream(file);
      assert.equal(properties.codec, codecOf(stream), row.file);
      assert.equal(properties.lossless, stream.codec_name === 'alac', row.file);
      const depth = Number(stream.bits_per_raw_sample);
      assert.equal(properties.bitsPerSample, Number.isFinite(depth) && depth > 0 ? depth : undefined, row.file);
      assert.equal(properties.durationEstimated, cut ? true : undefined, row.file);
      if (cut) {
        const expected = expectedDuration(row, file, stream);
        assert.ok(Math.abs(properties.duration - expected) <= row.tolerance,
          `${row.file}: duration ${properties.duration}, expected ${expected}`);
      }
      // In a cut file ffprobe lists the cut frame too (MPEG) or packets no longer there (MP4).
      if (!cut) {
        const expected = (packetBytes(file) * 8) / properties.duration;
        assert.ok(Math.abs(properties.bitrate - expected) <= expected / 100,
          `${row.file}: bitrate ${properties.bitrate}, expected ${expected}`);
      }
    }
  });

test('tag types are listed in the order they stand in the file', async () => {
  const cases = [
    ['mpeg/plain.mp3', []],
    ['mpeg/full.mp3', ['ID3v2.4', 'APE', 'ID3v1']],
    ['mpeg/v22.mp3', ['ID3v2.2']],
    ['mpeg/v23.mp3', ['ID3v2.3']],
    ['mpeg/v1only.mp3', ['ID3v1']],
    ['vorbis/id3v2.flac', ['ID3v2.3', 'Vorbis Comment']],
    ['vorbis/plain.ogg', ['Vorbis Comment']],
    ['mp4/tagged.m4a', ['MP4']],
    ['ape/id3v2.ape', ['ID3v2.4', 'APE']],
    ['ape/tagged.wv', ['APE', 'ID3v1']],
    ['iff/id3.wav', ['RIFF INFO', 'ID3v2.4']],
    ['iff/id3.aiff', ['AIFF text', 'ID3v2.4']],
  ];
  for (const [file, types] of cases) {
    assert.deepEqual((await addon.readMetadata(fixture(file))).tagTypes, types, file);
  }
});

test('argument problems throw at once; operation failures reject as readTags does', async () => {
  const syncCases = [
    [() => addon.readMetadata(), 'StringExpected', /^Expected a string, found Undefined$/],
    [() => addon.readMetadata(42), 'StringExpected', /Number 42$/],
    [() => addon.readMetadataFromBuffer('x'), 'InvalidArg', /^Failed to create reference from Buffer$/],
    [() => addon.readMetadataFromBuffer({}), 'InvalidArg', /^Failed to get Buffer pointer and length$/],
  ];
  for (const [call, code, message] of syncCases) {
    assert.throws(call, (error) => {
      assert.equal(error.code, code, String(call));
      assert.match(error.message, message, String(call));
      return true;
    });
  }
  const rejected = [
    [() => addon.readMetadata('/nonexistent/melotag-missing.flac'), /^Failed to open file: No such file or directory \(os error 2\)$/],
    [() => addon.readMetadataFromBuffer(Buffer.alloc(0)), /^Failed to read audio file$/],
    [() => addon.readMetadataFromBuffer(Buffer.from('ID3\x04\x00\x00\x00\x00\x00\x00ab')), /^Failed to guess file type$/],
  ];
  for (const [start, message] of rejected) {
    await assert.rejects(start(), (error) => {
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, message);
      return true;
    });
  }
  // Extra arguments (after the options) are ignored, as by every other function; options
  // that are no object are refused.
  const audio = mp3Frames();
  assert.deepEqual(await addon.readMetadataFromBuffer(audio, undefined, 'extra'), await addon.readMetadataFromBuffer(audio));
  assert.throws(() => addon.readMetadataFromBuffer(audio, 'extra'), { code: 'ObjectExpected', message: 'Expected an object, found String on options' });
});
