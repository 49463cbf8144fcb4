'use strict';
// Builds the benchmark corpus once into bench/corpus/: 1,000 tagged files across the
// twelve containers, most of them small, 8 per container of about 5 MB with a 300 KB
// cover. The audio comes from the test fixtures and from the command-line encoders;
// the tags are written by mutagen, so the corpus does not depend on the code it measures.
// A container whose encoder fails is reported and left out.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, 'corpus');
const BASES = path.join(ROOT, 'bases');
const MANIFEST = path.join(ROOT, 'manifest.json');
const FIXTURES = path.join(__dirname, '..', 'test', 'fixtures');
const VERSION = 1;
const TOTAL = 1000;
const BIG_PER_CONTAINER = 8;
const BIG_AUDIO_BYTES = 4.7e6; // plus the 300 KB cover: about 5 MB
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

function run(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 26 });
}

function noiseWav(file, seconds, rate, channels) {
  run('sox', ['-D', '-R', '-n', '-r', String(rate), '-c', String(channels), '-b', '16', file,
    'synth', String(seconds), 'pinknoise', 'sine', '440', 'vol', '0.5']);
}

// Each container: how to make its audio from a WAV, the rate it wants, and the bit rate
// it reaches on noise (to size the 5 MB files; corrected after a first try).
const CONTAINERS = {
  mp3: { fixture: 'mpeg/plain.mp3', rate: 44100, kbps: 320,
    encode: (w, o) => run('lame', ['--quiet', '-b', '320', w, o]) },
  aac: { fixture: 'mpeg/plain.aac', rate: 44100, kbps: 320,
    encode: (w, o) => run('ffmpeg', ['-v', 'error', '-y', '-i', w, '-c:a', 'aac', '-b:a', '320k', '-f', 'adts', o]) },
  m4a: { fixture: 'mp4/plain.m4a', rate: 44100, kbps: 320,
    encode: (w, o) => run('ffmpeg', ['-v', 'error', '-y', '-i', w, '-c:a', 'aac', '-b:a', '320k', '-f', 'ipod', o]) },
  flac: { fixture: 'vorbis/plain.flac', rate: 44100, kbps: 1300,
    encode: (w, o) => run('flac', ['-s', '-f', '-o', o, w]) },
  ogg: { fixture: 'vorbis/plain.ogg', rate: 44100, kbps: 500,
    encode: (w, o) => run('oggenc', ['-Q', '-q', '10', '-o', o, w]) },
  opus: { fixture: 'vorbis/plain.opus', rate: 48000, kbps: 500,
    encode: (w, o) => run('opusenc', ['--quiet', '--bitrate', '500', w, o]) },
  spx: { fixture: 'vorbis/plain.spx', rate: 32000, channels: 1, kbps: 44,
    encode: (w, o) => run('speexenc', ['--quiet', '-u', '--quality', '10', w, o]) },
  ape: { fixture: 'ape/plain.ape', rate: 44100, kbps: 1300,
    encode: (w, o) => run('jmac', ['c2', w, o]) },
  mpc: { fixture: 'ape/plain.mpc', rate: 44100, kbps: 300,
    encode: (w, o) => run('mpcenc', ['--silent', '--overwrite', '--insane', w, o]) },
  wv: { fixture: 'ape/plain.wv', rate: 44100, kbps: 1300,
    encode: (w, o) => run('wavpack', ['-q', '-y', w, '-o', o]) },
  wav: { fixture: 'iff/plain.wav', rate: 44100, kbps: 1411,
    encode: (w, o) => fs.copyFileSync(w, o) },
  aiff: { fixture: 'iff/plain.aiff', rate: 44100, kbps: 1411,
    encode: (w, o) => run('sox', ['-D', w, o]) },
};

function makeCover(file, side) {
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=${side}x${side},noise=alls=60:allf=t`,
    '-frames:v', '1', '-q:v', '2', file]);
  return fs.statSync(file).size;
}

// A JPEG of about `bytes`: the side is corrected from a first try.
function coverOf(file, bytes) {
  let side = 400;
  for (let i = 0; i < 4; i++) {
    const got = makeCover(file, side);
    if (Math.abs(got - bytes) < bytes * 0.08) break;
    side = Math.max(16, Math.round(side * Math.sqrt(bytes / got) / 8) * 8);
  }
  return file;
}

function encodeSized(name, c, work) {
  const out = path.join(BASES, `big.${name}`);
  let seconds = (BIG_AUDIO_BYTES * 8) / (c.kbps * 1000);
  for (let i = 0; i < 3; i++) {
    const wav = path.join(work, `big-${name}.wav`);
    noiseWav(wav, seconds.toFixed(2), c.rate, c.channels || 2);
    c.encode(wav, out);
    fs.rmSync(wav, { force: true });
    const got = fs.statSync(out).size;
    if (Math.abs(got - BIG_AUDIO_BYTES) < BIG_AUDIO_BYTES * 0.1) break;
    seconds *= BIG_AUDIO_BYTES / got;
  }
  return out;
}

function makeBases(log) {
  fs.mkdirSync(BASES, { recursive: true });
  const work = fs.mkdtempSync(path.join(ROOT, 'work-'));
  const bases = {};
  try {
    for (const [name, c] of Object.entries(CONTAINERS)) {
      try {
        const small = [];
        const fixture = path.join(FIXTURES, c.fixture);
        if (fs.existsSync(fixture)) {
          const copy = path.join(BASES, `fixture.${name}`);
          fs.copyFileSync(fixture, copy);
          small.push(copy);
        }
        const wav = path.join(work, `small-${name}.wav`);
        noiseWav(wav, 3, c.rate, c.channels || 2);
        const clip = path.join(BASES, `clip.${name}`);
        c.encode(wav, clip);
        small.push(clip);
        bases[name] = { small, big: encodeSized(name, c, work) };
        log(`  ${name}: small bases ${small.map((f) => fs.statSync(f).size).join(', ')} B, ` +
          `big base ${(fs.statSync(bases[name].big).size / 1e6).toFixed(2)} MB`);
      } catch (e) {
        log(`  ${name}: FAILED to make its audio (${String(e.stderr || e.message).trim().split('\n')[0]}); left out`);
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return bases;
}

function tagsFor(i) {
  return {
    title: `Title number ${i}`,
    artist: `Artist ${i % 37}`,
    album: `Album ${i % 53}`,
    year: 1960 + (i % 60),
    genre: ['Rock', 'Jazz', 'Pop', 'Folk', 'Classical'][i % 5],
    track: 1 + (i % 12),
    tracks: 12,
    albumArtist: `Band ${i % 19}`,
    comment: `A comment on file ${i}`,
  };
}

function build(log = console.log) {
  fs.mkdirSync(ROOT, { recursive: true });
  log('Building the corpus in bench/corpus/ (once)...');
  const bigCover = coverOf(path.join(ROOT, 'cover-300k.jpg'), 300 * 1024);
  const smallCover = coverOf(path.join(ROOT, 'cover-20k.jpg'), 20 * 1024);
  const bases = makeBases(log);
  const names = Object.keys(bases);
  if (names.length === 0) throw new Error('no container could be made');
  const jobs = [];
  const files = [];
  const smallPer = Math.floor((TOTAL - BIG_PER_CONTAINER * names.length) / names.length);
  let extra = TOTAL - names.length * (BIG_PER_CONTAINER + smallPer);
  let n = 0;
  for (const name of names) {
    const dir = path.join(ROOT, name);
    fs.mkdirSync(dir, { recursive: true });
    const count = smallPer + (extra-- > 0 ? 1 : 0);
    for (let i = 0; i < count + BIG_PER_CONTAINER; i++) {
      const big = i >= count;
      const src = big ? bases[name].big : bases[name].small[i % bases[name].small.length];
      const dst = path.join(dir, `${big ? 'big' : 'small'}-${String(i).padStart(3, '0')}.${name}`);
      // Every fourth small file carries a small cover; every big one the 300 KB cover.
      const cover = big ? bigCover : i % 4 === 3 ? smallCover : null;
      jobs.push({ src, dst, container: name, tags: tagsFor(n++), cover });
      files.push({ path: path.relative(ROOT, dst), container: name, big });
    }
  }
  log(`Tagging ${jobs.length} files with mutagen...`);
  const failed = execFileSync(PYTHON, [path.join(__dirname, 'tag-corpus.py')], {
    input: JSON.stringify(jobs), maxBuffer: 1 << 26,
  }).toString().trim();
  const bad = new Set();
  if (failed) {
    for (const line of failed.split('\n')) {
      bad.add(path.relative(ROOT, line.split(': ')[0]));
      log(`  tagging failed: ${line}`);
    }
  }
  const kept = files.filter((f) => !bad.has(f.path)).map((f) => ({ ...f, size: fs.statSync(path.join(ROOT, f.path)).size }));
  const manifest = { version: VERSION, containers: names, files: kept, covers: { big: path.basename(bigCover) } };
  fs.writeFileSync(MANIFEST, JSON.stringify(manifest, null, 1));
  log(`Corpus ready: ${kept.length} files, ${(kept.reduce((a, f) => a + f.size, 0) / 1e6).toFixed(0)} MB.`);
  return manifest;
}

function ensureCorpus(log) {
  try {
    const manifest = JSON.parse(fs.readFileSync(MANIFEST, 'utf8'));
    if (manifest.version === VERSION && manifest.files.every((f) => fs.existsSync(path.join(ROOT, f.path)))) return manifest;
  } catch {
    // missing or stale: built below
  }
  return build(log);
}

// A 200 MB WAV for the memory measurement: a header and a data chunk of a pattern.
function ensureHugeWav() {
  const file = path.join(ROOT, 'huge.wav');
  const dataBytes = 200 * 1024 * 1024;
  if (fs.existsSync(file) && fs.statSync(file).size === dataBytes + 44) return file;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(44100, 24);
  header.writeUInt32LE(44100 * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(dataBytes, 40);
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, header);
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 31) & 0xff;
  for (let i = 0; i < dataBytes / chunk.length; i++) fs.writeSync(fd, chunk);
  fs.closeSync(fd);
  return file;
}

module.exports = { ROOT, ensureCorpus, ensureHugeWav, build };

if (require.main === module) {
  if (process.argv.includes('--force')) fs.rmSync(MANIFEST, { force: true });
  ensureCorpus();
}
