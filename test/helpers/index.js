'use strict';
// Shared by the node tests: the add-on, fixtures, scratch copies, and the independent
// readers (python3-mutagen, ffmpeg) the interoperability checks compare against.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

const addon = require('../..');
const fixturesDir = path.join(__dirname, '..', 'fixtures');

function fixture(name) {
  return path.join(fixturesDir, name);
}

function readFixture(name) {
  return fs.readFileSync(fixture(name));
}

let scratchDir;
// Made on first use, one per test process; the copies of a whole run come to hundreds of MB,
// so the folder goes when the process ends.
function scratch() {
  if (!scratchDir) {
    scratchDir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-test-'));
    process.on('exit', () => fs.rmSync(scratchDir, { recursive: true, force: true }));
  }
  return scratchDir;
}

// A private copy of a fixture that a test may change.
function tmpCopy(name) {
  const target = path.join(scratch(), `${crypto.randomUUID()}-${path.basename(name)}`);
  fs.copyFileSync(fixture(name), target);
  return target;
}

function tmpFile(bytes, name = 'file.bin') {
  const target = path.join(scratch(), `${crypto.randomUUID()}-${name}`);
  fs.writeFileSync(target, bytes);
  return target;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Debian's interpreter has python3-mutagen; another python3 on PATH may not.
// MELOTAG_PYTHON picks another interpreter (e.g. one without mutagen, to try the skips).
const python3 = process.env.MELOTAG_PYTHON || (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');

function hasTool(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The independent readers the interoperability checks run: how to tell one is there, and
// the Debian package that brings it.
const tools = {
  mutagen: {
    package: 'python3-mutagen',
    present: () => {
      try {
        execFileSync(python3, ['-c', 'import mutagen'], { stdio: 'ignore' });
        return true;
      } catch {
        return false;
      }
    },
  },
  ffmpeg: { package: 'ffmpeg', present: () => hasTool('ffmpeg') },
  ffprobe: { package: 'ffmpeg', present: () => hasTool('ffprobe') },
  flac: { package: 'flac', present: () => hasTool('flac') && hasTool('metaflac') },
  wavpack: { package: 'wavpack', present: () => hasTool('wavpack') && hasTool('wvunpack') },
  mkvtoolnix: { package: 'mkvtoolnix', present: () => hasTool('mkvmerge') },
  chromium: { package: 'chromium', present: () => hasTool('chromium') },
};
const presence = new Map();
const requireTools = process.env.MELOTAG_REQUIRE_TOOLS === '1';

function missingTools(names) {
  return names.filter((name) => {
    const tool = tools[name];
    if (!tool) throw new Error(`needs(): no tool named ${name}; known: ${Object.keys(tools).join(', ')}`);
    if (!presence.has(name)) presence.set(name, tool.present());
    return !presence.get(name);
  });
}

function installHint(missing) {
  const packages = [...new Set(missing.map((name) => tools[name].package))];
  return `needs ${missing.join(', ')}: install the Debian package${packages.length > 1 ? 's' : ''} ${packages.join(' ')}`;
}

// The options of a test (or subtest) that needs these independent readers:
// `test('...', needs('mutagen', 'ffmpeg'), async () => ...)`. A missing reader skips the
// test with the package to install; under MELOTAG_REQUIRE_TOOLS=1 (CI) the test runs and
// fails on the first call to the missing reader instead, so nothing is silently skipped.
function needs(...names) {
  const missing = missingTools(names);
  if (missing.length === 0 || requireTools) return {};
  return { skip: installHint(missing) };
}

// Stops a check that runs a missing reader with the package to install, instead of an
// obscure spawn error (reached under MELOTAG_REQUIRE_TOOLS=1, or from a test without needs()).
function ensure(...names) {
  const missing = missingTools(names);
  if (missing.length) throw new Error(`${requireTools ? 'MELOTAG_REQUIRE_TOOLS=1 and this check ' : 'this check '}${installHint(missing)}`);
}

// Runs a Python snippet that prints JSON; the file (or any argument) is in sys.argv[1:].
function python(code, ...args) {
  ensure('mutagen');
  const out = execFileSync(python3, ['-c', code, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return JSON.parse(out);
}

// The decoded audio's md5 as ffmpeg computes it: equal before and after a tag write
// proves the audio survived.
function audioMd5(file) {
  ensure('ffmpeg');
  return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a', '-f', 'md5', '-'], {
    encoding: 'utf8',
  }).trim();
}

// Runs one of the independent readers' command-line tools (flac, metaflac, wvunpack,
// ffprobe...), after checking its package is there.
function runTool(tool, command, args, options = {}) {
  ensure(tool);
  return execFileSync(command, args, options);
}

// A tiny PNG (1x1) and JPEG header, enough for type sniffing and dimensions.
const png = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082',
  'hex',
);
const jpeg = Buffer.concat([
  Buffer.from('ffd8ffe000104a46494600010100000100010000ffc0001108000200030301220002110103110100', 'hex'),
  Buffer.alloc(64, 0x11),
  Buffer.from('ffd9', 'hex'),
]);

// A bare MPEG-1 Layer III stream: `frames` silent frames of 417 bytes (128 kbit/s, 44.1 kHz).
function mp3Frames(frames = 8) {
  const frame = Buffer.alloc(417);
  frame.set([0xff, 0xfb, 0x90, 0x00]);
  return Buffer.concat(Array.from({ length: frames }, () => frame));
}

// Every field of a record, as the format tests write it.
const fullRecord = {
  title: 'Tïtle \u{1F3B5} 日本',
  artists: ['A', 'B'],
  album: 'Album',
  year: 2023,
  genre: 'Genre',
  track: { no: 3, of: 12 },
  albumArtists: ['X', 'Y'],
  comment: 'Comment',
  disc: { no: 1, of: 2 },
  image: { data: png, mimeType: 'image/jpeg', description: 'cover' },
};

module.exports = {
  fullRecord,
  mp3Frames, addon, fixture, readFixture, tmpCopy, tmpFile, sha256, python, python3, audioMd5, hasTool, needs, runTool, png, jpeg };
