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

// The environment of a traced child: one worker, as strace counts each thread's calls apart,
// and no leak check in a sanitizer build, whose leak checker cannot run under a tracer.
function tracedEnv() {
  const env = { ...process.env, MELOTAG_THREADS: '1' };
  if (env.ASAN_OPTIONS) env.ASAN_OPTIONS += ':detect_leaks=0';
  return env;
}

// Runs `jobs` (functions that return promises) a few at a time: each one is a sequence of
// traced children, and a machine with few cores runs the other test files beside them.
async function fewAtATime(jobs, width = 3) {
  const queue = [...jobs];
  await Promise.all(Array.from({ length: width }, async () => {
    while (queue.length) await queue.shift()();
  }));
}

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
  const { stdout } = await run(command[0], command.slice(1), { timeout: 60_000, env: tracedEnv() });
  return JSON.parse(stdout.trim().split('\n').pop());
}

const readFormats = ['vorbis/plain.ogg', 'vorbis/plain.opus', 'vorbis/plain.flac', 'mpeg/full.mp3', 'mp4/tagged.m4a',
  'ape/tagged.wv', 'iff/id3.wav'];

test('a read refused at any system call fails the read with the system\'s error, in every container', { skip: noStrace }, async () => {
  await fewAtATime(readFormats.map((name) => async () => {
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

// The same for the writes of a change made in the file itself: whichever write step fails
// (the journal's writes, the reservation, the moves, the cut, the flushes), the call fails
// with the system's error and the file is the old one; or the call succeeds and it is the new one.
const writer = `
  const melotag = require(${JSON.stringify(entry)});
  const fs = require('node:fs');
  const [file, change, picture] = process.argv.slice(1);
  const image = fs.readFileSync(picture);
  const calls = {
    grow: () => melotag.writeTags(file, { title: 'grown '.repeat(500), image: { data: image } }),
    cover: () => melotag.writeCoverImageToFile(file, image),
    clear: () => melotag.clearTags(file),
  };
  calls[change]().then(() => console.log(JSON.stringify('resolved')), (e) => console.log(JSON.stringify(e.message)));
`;

async function changeWithFault(file, change, picture, syscall, error, nth) {
  const trace = `${file}.trace`;
  const { stdout } = await run('strace', ['-f', '-qq', '-o', trace, '-e', `trace=${syscall}`,
    '-e', `inject=${syscall}:error=${error}:when=${nth}`, process.execPath, '-e', writer, file, change, picture],
  { timeout: 60_000, env: tracedEnv() });
  const injected = fs.readFileSync(trace, 'utf8').includes('INJECTED');
  fs.rmSync(trace);
  return { injected, outcome: JSON.parse(stdout.trim().split('\n').pop()) };
}

test('an I/O error or a full disk at any write step of a change in place leaves the old file or gives the new one', { skip: noStrace }, async (t) => {
  const picture = (fill) => {
    const file = tmpCopy('vorbis/plain.flac') + `.${fill}.jpg`;
    fs.writeFileSync(file, Buffer.concat([cover.subarray(0, 20), Buffer.alloc(300 * 1024, fill)]));
    return file;
  };
  const [pictureA, pictureB] = [picture(0x41), picture(0x42)];
  const cases = [];
  for (const name of ['vorbis/plain.flac', 'mpeg/full.mp3']) {
    const original = fs.readFileSync(tmpCopy(name));
    const withA = await addon.writeCoverImageToBuffer(original, fs.readFileSync(pictureA));
    // A second name keeps the change in the file itself.
    cases.push({ label: `${name}, a growing write`, change: 'grow', picture: pictureA, before: original, linked: true,
      after: await addon.writeTagsToBuffer(original, { title: 'grown '.repeat(500), image: { data: fs.readFileSync(pictureA) } }) });
    cases.push({ label: `${name}, a clear that cuts the file`, change: 'clear', picture: pictureA, before: withA, linked: true,
      after: await addon.clearTagsToBuffer(withA) });
    cases.push({ label: `${name}, a cover over one as large, within the padding`, change: 'cover', picture: pictureB,
      before: withA, after: await addon.writeCoverImageToBuffer(withA, fs.readFileSync(pictureB)) });
  }
  const steps = ['pwrite64', 'fallocate', 'ftruncate', 'fsync'];
  for (const { label, change, picture: image, before, after, linked } of cases) {
    await t.test(label, async () => {
      await fewAtATime(steps.flatMap((syscall) => ['EIO', 'ENOSPC'].map((error) => async () => {
        for (let nth = 1; ; nth++) {
          const file = tmpCopy('vorbis/plain.flac');
          fs.writeFileSync(file, before);
          if (linked) fs.linkSync(file, `${file}.second`);
          const { injected, outcome } = await changeWithFault(file, change, image, syscall, error, nth);
          await addon.readTags(file);  // the next call, as any would be
          const now = fs.readFileSync(file);
          const where = `${label}: ${syscall} ${error} at call ${nth}`;
          if (outcome === 'resolved') assert.ok(now.equals(after), `${where}: resolved, but not the new file`);
          else {
            assert.match(outcome, error === 'EIO' ? /: Input\/output error \(os error 5\)$/ : /: No space left on device \(os error 28\)$/, where);
            assert.ok(now.equals(before), `${where}: rejected, but not the old file`);
          }
          if (!injected) break;
        }
      })));
    });
  }
});
