'use strict';
// readMetadata and readMetadataFromBuffer: the audio properties of every container against
// independent readers, the tag types in file order, the tags as readTags gives them, and
// the calling convention the other functions share.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addon, fixture, readFixture, needs, python, mp3Frames, tmpFile } = require('./helpers');

// One row per fixture. `container` is what we name it, `codec` what we call its codec (a
// key of `codecs` below). The other columns say where the expected values come from:
//   duration: 'ffprobe' (the stream's duration, the default), 'decoded' (the samples ffmpeg
//     decodes, where ffprobe counts samples the decoder drops), 'mutagen', or another
//     fixture's name: a file whose length is that one's;
//   tolerance: how far the duration may be off, in seconds (default one millisecond);
//   estimated: the duration is an estimate (a file cut short);
//   lossless: where the codec alone does not say;
//   bits: 'none' where ffprobe gives a size that is no sample size.
const p = (name) => `properties/${name}`;
const rows = [
  { file: 'vorbis/plain.flac', container: 'FLAC', codec: 'FLAC' },
  { file: p('s24-96k.flac'), container: 'FLAC', codec: 'FLAC' },
  // Cut short: STREAMINFO's count is more than the file holds. The estimate counts the
  // bytes present; ffmpeg decodes the whole frames among them.
  { file: 'oggflac/plain.oga', container: 'Ogg FLAC', codec: 'FLAC' },
  { file: p('truncated.flac'), container: 'FLAC', codec: 'FLAC', duration: 'decoded', tolerance: 1152 / 8000, estimated: true },
  // ffprobe's duration counts the preroll.
  { file: 'asf/plain.wma', container: 'ASF', codec: 'WMA', duration: 'mutagen' },
  { file: 'iff/plain.wav', container: 'WAV', codec: 'PCM' },
  { file: 'iff/odd.wav', container: 'WAV', codec: 'PCM' },
  // Cut short, and streamed to a pipe with no sizes: the frames present are counted.
  { file: 'iff/cut.wav', container: 'WAV', codec: 'PCM', estimated: true },
  { file: 'iff/streamed.wav', container: 'WAV', codec: 'PCM', estimated: true },
  { file: p('u8-mono.wav'), container: 'WAV', codec: 'PCM' },
  { file: p('s16-stereo.wav'), container: 'WAV', codec: 'PCM' },
  { file: p('s24-96k.wav'), container: 'WAV', codec: 'PCM' },
  { file: p('three-channels.wav'), container: 'WAV', codec: 'PCM' },
  { file: p('float.wav'), container: 'WAV', codec: 'IEEE float' },
  { file: p('alaw.wav'), container: 'WAV', codec: 'A-law' },
  { file: 'iff/plain.aiff', container: 'AIFF', codec: 'PCM' },
  { file: 'iff/plain.aifc', container: 'AIFF', codec: 'PCM' },
  // ffprobe takes the common chunk's frame count; ffmpeg decodes the frames present.
  { file: 'iff/cut.aiff', container: 'AIFF', codec: 'PCM', duration: 'decoded', estimated: true },
  { file: p('s8.aiff'), container: 'AIFF', codec: 'PCM' },
  { file: p('s24-stereo.aiff'), container: 'AIFF', codec: 'PCM' },
  { file: p('sowt.aifc'), container: 'AIFF', codec: 'PCM' },
  { file: p('float.aifc'), container: 'AIFF', codec: 'IEEE float' },
  // ffprobe gives ADPCM's 4-bit code size, which is no sample size.
  { file: p('ima4.aifc'), container: 'AIFF', codec: 'IMA ADPCM', bits: 'none' },
  { file: 'vorbis/plain.ogg', container: 'Ogg Vorbis', codec: 'Vorbis' },
  { file: p('stereo.ogg'), container: 'Ogg Vorbis', codec: 'Vorbis' },
  { file: p('pages.ogg'), container: 'Ogg Vorbis', codec: 'Vorbis' },
  { file: p('late-start.ogg'), container: 'Ogg Vorbis', codec: 'Vorbis', duration: p('pages.ogg') },
  // ffprobe's Opus duration keeps the pre-skip; the decoder drops it.
  { file: 'vorbis/plain.opus', container: 'Opus', codec: 'Opus', duration: 'decoded' },
  { file: p('pre-skip.opus'), container: 'Opus', codec: 'Opus', duration: 'decoded' },
  { file: p('pages.opus'), container: 'Opus', codec: 'Opus', duration: 'decoded' },
  { file: p('late-start.opus'), container: 'Opus', codec: 'Opus', duration: p('pages.opus') },
  // ffprobe's and ffmpeg's Speex lengths keep the encoder's lookahead.
  { file: 'vorbis/plain.spx', container: 'Speex', codec: 'Speex', duration: 'mutagen' },
  { file: p('wideband.spx'), container: 'Speex', codec: 'Speex', duration: 'mutagen' },
  { file: 'ape/plain.ape', container: 'APE', codec: "Monkey's Audio" },
  { file: p('stereo.ape'), container: 'APE', codec: "Monkey's Audio" },
  { file: 'ape/plain.wv', container: 'WavPack', codec: 'WavPack' },
  { file: p('s24-stereo.wv'), container: 'WavPack', codec: 'WavPack' },
  { file: p('float.wv'), container: 'WavPack', codec: 'WavPack' },
  { file: p('hybrid.wv'), container: 'WavPack', codec: 'WavPack', lossless: false },
  { file: p('three-channels.wv'), container: 'WavPack', codec: 'WavPack' },
  { file: p('odd-rate.wv'), container: 'WavPack', codec: 'WavPack' },
  // ffprobe gives no duration for Musepack SV8.
  { file: 'ape/plain.mpc', container: 'Musepack', codec: 'Musepack SV8', duration: 'mutagen' },
  { file: p('stereo.mpc'), container: 'Musepack', codec: 'Musepack SV8', duration: 'mutagen' },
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

// Each codec name: the ffprobe codec names it stands for, and whether it is lossless.
const codecs = {
  PCM: { ffprobe: /^pcm_[su](8|16|24|32)(le|be)?$/, lossless: true },
  'IEEE float': { ffprobe: /^pcm_f(32|64)(le|be)$/, lossless: true },
  'A-law': { ffprobe: /^pcm_alaw$/, lossless: false },
  'mu-law': { ffprobe: /^pcm_mulaw$/, lossless: false },
  'IMA ADPCM': { ffprobe: /^adpcm_ima_(qt|wav)$/, lossless: false },
  FLAC: { ffprobe: /^flac$/, lossless: true },
  Vorbis: { ffprobe: /^vorbis$/, lossless: false },
  Opus: { ffprobe: /^opus$/, lossless: false },
  Speex: { ffprobe: /^speex$/, lossless: false },
  "Monkey's Audio": { ffprobe: /^ape$/, lossless: true },
  'Musepack SV7': { ffprobe: /^musepack7$/, lossless: false },
  'Musepack SV8': { ffprobe: /^musepack8$/, lossless: false },
  WavPack: { ffprobe: /^wavpack$/, lossless: true },
  WMA: { ffprobe: /^(wmav1|wmav2|wmapro|wmavoice)$/, lossless: false },
};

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
  // A file cut short ends in a frame that fails to decode: that report is no finding.
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-f', 's16le', '-'], {
    maxBuffer: 256 << 20,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  return pcm.length / 2 / channels;
}

function mutagenLength(file) {
  return python('import sys, json, mutagen; print(json.dumps(mutagen.File(sys.argv[1]).info.length))', file);
}

function expectedDuration(row, file, stream) {
  const rate = Number(stream.sample_rate);
  switch (row.duration ?? 'ffprobe') {
    case 'ffprobe':
      return Number(stream.duration);
    case 'decoded':
      return decodedSamples(file, stream.channels) / rate;
    case 'mutagen':
      return mutagenLength(file);
    default:
      return expectedDuration(rows.find((other) => other.file === row.duration), fixture(row.duration),
        ffprobeStream(fixture(row.duration)));
  }
}


test('path and Buffer give the same record; tags are what readTags gives; { full: false } stops after them', async () => {
  // The rows, and tagged files with covers and lists.
  for (const file of [...rows.map((row) => row.file), 'mpeg/covers.mp3', 'mp4/tagged.m4a', 'ape/tagged.ape']) {
    const byPath = await addon.readMetadata(fixture(file));
    assert.deepEqual(await addon.readMetadataFromBuffer(readFixture(file)), byPath, file);
    assert.deepEqual(Object.keys(byPath), ['properties', 'tagTypes', 'tags', 'fields', 'pictures', 'native', 'chapters', 'otherTags'], file);
    assert.deepEqual(byPath.tags, await addon.readTags(fixture(file)), file);
    assertNoEmptyValues(byPath.properties, file);
    const { properties, tagTypes, tags } = byPath;
    for (const options of [{ full: false }, { full: false, pictures: false }]) {
      assert.deepStrictEqual(await addon.readMetadata(fixture(file), options), { properties, tagTypes, tags }, file);
      assert.deepStrictEqual(await addon.readMetadataFromBuffer(readFixture(file), options), { properties, tagTypes, tags }, file);
    }
    assert.deepStrictEqual(await addon.readMetadata(fixture(file), { full: true }), byPath, file);
  }
});

test('every property agrees with independent readers',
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
      // Rows without a codec column (MPEG, ADTS, MP4) have their own test below.
      if (!row.codec) continue;

      const codec = codecs[row.codec];
      assert.ok(codec, `${row.file}: no codec ${row.codec} in the table`);
      assert.equal(properties.codec, row.codec, row.file);
      assert.match(stream.codec_name, codec.ffprobe, row.file);
      assert.equal(properties.lossless, row.lossless ?? codec.lossless, row.file);
      // PCM gives its sample size; lossless codecs the size they restore; lossy ones none.
      const bits = row.bits === 'none' ? undefined : stream.bits_per_sample || Number(stream.bits_per_raw_sample) || undefined;
      assert.equal(properties.bitsPerSample, bits, `${row.file}: bits per sample`);
      assert.equal(properties.durationEstimated, row.estimated || undefined, `${row.file}: durationEstimated`);

      const bitrate = (packetBytes(file) * 8) / properties.duration;
      assert.ok(Math.abs(properties.bitrate - bitrate) <= bitrate / 100,
        `${row.file}: bitrate ${properties.bitrate}, expected ${Math.round(bitrate)} within 1%`);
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

// The bytes of the audio packets ffprobe reads: the audio data without the container's own
// framing (frames without a VBR header's frame, Ogg packets without their pages).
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

test('lengths that need no other reader: late granule positions, files cut short', async () => {
  const duration = async (file) => (await addon.readMetadata(fixture(file))).properties;
  // Every granule position one second later: the stream starts there, its length stays.
  for (const [late, original] of [['late-start.ogg', 'pages.ogg'], ['late-start.opus', 'pages.opus']]) {
    assert.equal((await duration(p(late))).duration, (await duration(p(original))).duration, late);
  }
  // Cut at 4000 of its bytes: less than STREAMINFO's second, flagged as an estimate.
  const cut = await duration(p('truncated.flac'));
  assert.equal(cut.durationEstimated, true);
  assert.ok(cut.duration > 0.3 && cut.duration < 1, `truncated.flac: ${cut.duration}`);
  assert.equal((await duration(p('s24-96k.flac'))).durationEstimated, undefined);
  // Cut a few bytes into its first frame: STREAMINFO's count is no length of what is there.
  const flac = readFixture('vorbis/plain.flac');
  let end = 4;
  for (let last = false; !last; end += 4 + flac.readUIntBE(end + 1, 3)) last = (flac[end] & 0x80) !== 0;
  const { properties } = await addon.readMetadataFromBuffer(flac.subarray(0, end + 3));
  assert.equal(properties.duration, undefined);
  assert.equal(properties.sampleRate, 8000);
});

test('a file cut anywhere rejects or gives only real properties', async () => {
  for (const { file } of rows) {
    const bytes = readFixture(file);
    for (const cut of [4, 12, 40, 64, 100, 300, 1000, bytes.length >> 1, bytes.length - 1]) {
      if (cut >= bytes.length) continue;
      const label = `${file} cut at ${cut}`;
      let record;
      try {
        record = await addon.readMetadataFromBuffer(bytes.subarray(0, cut));
      } catch (error) {
        assert.equal(error.code, 'GenericFailure', label);
        continue;
      }
      assertNoEmptyValues(record.properties, label);
      const { duration } = record.properties;
      assert.ok(duration === undefined || (Number.isFinite(duration) && duration > 0), label);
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
    [() => addon.readMetadataFromBuffer(Buffer.from('ID3\x04\x00\x00\x00\x00\x01\x00ab')), /^Failed to guess file type$/],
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
  assert.throws(() => addon.readMetadata('x.mp3', { full: 0 }), { code: 'BooleanExpected', message: 'Expected a boolean, found Number 0 on options.full' });
});
