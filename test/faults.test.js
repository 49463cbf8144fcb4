'use strict';
// I/O errors injected into single system calls (strace's fault injection, on the one
// file under test): a read the system refuses is the call's failure, never a record with
// something missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { addon, tmpCopy } = require('./helpers');

const entry = path.join(__dirname, '..');
const run = promisify(execFile);

function straceWorks() {
  try {
    execFileSync('strace', ['-qq', '-o', '/dev/null', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
const noStrace = !straceWorks() && 'needs strace (the Debian package strace) and leave to trace';

// A cover far larger than the first read-ahead, so that a read of each file takes several
// system calls, at its start, in its middle and at its end.
const cover = Buffer.concat([Buffer.from('ffd8ffe000104a46494600010100000100010000', 'hex'), Buffer.alloc(300 * 1024, 0x33)]);

// What the child prints: each read's outcome, as a digest of its record or its message.
const reader = `
  const melotag = require(${JSON.stringify(entry)});
  const digest = (value) => require('node:crypto').createHash('sha256').update(JSON.stringify(value, (k, v) =>
    v && v.type === 'Buffer' ? Buffer.from(v.data).toString('hex') : v)).digest('hex');
  const outcome = (promise) => promise.then(digest, (e) => e.message);
  (async () => {
    const file = process.argv[1];
    const metadata = await outcome(melotag.readMetadata(file));
    const cover = await outcome(melotag.readCoverImageFromFile(file));
    console.log(JSON.stringify({ metadata, cover }));
  })();
`;

// The reads with the `nth` read of `file` refused (0: none refused).
async function readsWithFault(file, nth) {
  const node = [process.execPath, '-e', reader, file];
  const command = nth === 0 ? node : ['strace', '-f', '-qq', '-o', '/dev/null', '-P', file, '-e', 'trace=pread64',
    '-e', `inject=pread64:error=EIO:when=${nth}`, ...node];
  // One worker: strace counts each thread's calls apart.
  const env = { ...process.env, MELOTAG_THREADS: '1' };
  const { stdout } = await run(command[0], command.slice(1), { timeout: 60_000, env });
  return JSON.parse(stdout.trim().split('\n').pop());
}

const readFormats = ['vorbis/plain.ogg', 'vorbis/plain.opus', 'vorbis/plain.flac', 'mpeg/full.mp3', 'mp4/tagged.m4a',
  'ape/tagged.wv', 'iff/id3.wav'];

test('a read refused at any system call fails the read with the system\'s error, in every container', { skip: noStrace }, async () => {
  await Promise.all(readFormats.map(async (name) => {
    const file = tmpCopy(name);
    await addon.writeTags(file, { title: 'Faults', image: { data: cover } });
    const clean = await readsWithFault(file, 0);
    const failures = { metadata: 'Failed to read audio file: Input/output error (os error 5)',
      cover: 'Failed to read file: Input/output error (os error 5)' };
    let refused = 0;
    for (let nth = 1; ; nth++) {
      const got = await readsWithFault(file, nth);
      // The refused read is in exactly one of the two calls; the other gives what it gives untouched.
      const failed = Object.keys(got).filter((call) => got[call] !== clean[call]);
      if (failed.length === 0) break;  // past the reads there are
      assert.equal(failed.length, 1, `${name}, read ${nth}: ${JSON.stringify(got)}`);
      assert.equal(got[failed[0]], failures[failed[0]], `${name}, read ${nth} refused`);
      refused = nth;
    }
    assert.ok(refused >= 3, `${name}: only ${refused} reads were refused in turn`);
  }));
});
