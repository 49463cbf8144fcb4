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
// A private copy of a fixture that a test may change.
function tmpCopy(name) {
  scratchDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-test-'));
  const target = path.join(scratchDir, `${crypto.randomUUID()}-${path.basename(name)}`);
  fs.copyFileSync(fixture(name), target);
  return target;
}

function tmpFile(bytes, name = 'file.bin') {
  scratchDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-test-'));
  const target = path.join(scratchDir, `${crypto.randomUUID()}-${name}`);
  fs.writeFileSync(target, bytes);
  return target;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Debian's interpreter has python3-mutagen; another python3 on PATH may not.
const python3 = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// Runs a Python snippet that prints JSON; the file (or any argument) is in sys.argv[1:].
function python(code, ...args) {
  const out = execFileSync(python3, ['-c', code, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return JSON.parse(out);
}

// The decoded audio's md5 as ffmpeg computes it: equal before and after a tag write
// proves the audio survived.
function audioMd5(file) {
  return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a', '-f', 'md5', '-'], {
    encoding: 'utf8',
  }).trim();
}

function hasTool(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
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
  mp3Frames, addon, fixture, readFixture, tmpCopy, tmpFile, sha256, python, python3, audioMd5, hasTool, png, jpeg };
