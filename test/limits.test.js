'use strict';
// The module at the process's resource limits: memory (ulimit -v) and threads (ulimit -u).
// Each case runs in a shell that sets the limit and then a fresh node, which must settle
// its calls and end by itself: a hang is the child's timeout, an abort its signal.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

const entry = path.join(__dirname, '..');
const sample = path.join(entry, 'samples', 'sample.mp3');

const underAsan = () => /libasan/.test(fs.readFileSync('/proc/self/maps', 'utf8'));
const isRoot = process.getuid?.() === 0;

// A user id of this file's own, with no account: a thread limit counts every process of
// the user, and other test files run theirs as nobody at the same time.
const limitedUser = 61184;

// Runs `script` in node under the shell's `limits` (as an unprivileged user, whom a
// thread limit binds where root's would not); its last line of output is JSON.
function limited(limits, script, { unprivileged = false } = {}) {
  const shell = `${limits} || exit 99; exec "$0" -e "$1"`;
  const command = unprivileged
    ? ['setpriv', [`--reuid=${limitedUser}`, `--regid=${limitedUser}`, '--clear-groups', 'bash', '-c', shell, process.execPath, script]]
    : ['bash', ['-c', shell, process.execPath, script]];
  const run = spawnSync(command[0], command[1], { encoding: 'utf8', timeout: 60_000, cwd: '/' });
  assert.equal(run.signal, null, `ended by ${run.signal} (a hang or an abort)\n${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  return { result: JSON.parse(run.stdout.trim().split('\n').pop()), stderr: run.stderr };
}

// What node itself takes before the module loads, so the limits below leave it its own.
function baseline(field) {
  const run = spawnSync(process.execPath, ['-e', `console.log(require('fs').readFileSync('/proc/self/status', 'utf8').match(/${field}:\\s+(\\d+)/)[1])`],
    { encoding: 'utf8' });
  return Number(run.stdout.trim());
}

test('out of memory on a worker rejects with the function\'s own message, reports nothing, and the process ends normally', { skip: underAsan() && 'the sanitizer reserves more address space than any limit leaves' }, () => {
  // Room for node and one 400 MB picture, not for the workers' copies of it.
  const limit = baseline('VmSize') + 600 * 1024;
  const { result, stderr } = limited(`ulimit -v ${limit}`, `
    const melotag = require(${JSON.stringify(entry)});
    const fs = require('node:fs');
    const audio = fs.readFileSync(${JSON.stringify(sample)});
    const picture = Buffer.alloc(400 * 1024 * 1024, 7);
    picture.set([0xff, 0xd8, 0xff, 0xe0]);
    const outcome = (promise) => promise.then(() => 'resolved', (e) => e.code + ': ' + e.message);
    (async () => {
      const result = {
        cover: await outcome(melotag.writeCoverImageToBuffer(audio, picture)),
        tags: await outcome(melotag.writeTagsToBuffer(audio, { image: { data: picture } })),
        after: (await melotag.readTagsFromBuffer(audio)).title,
      };
      console.log(JSON.stringify(result));
    })();
  `);
  assert.deepEqual(result, {
    cover: 'GenericFailure: Failed to write cover image to buffer: out of memory',
    tags: 'GenericFailure: Failed to write audio to buffer: out of memory',
    after: 'A Quiet Tone',
  });
  assert.equal(stderr, '', 'a resource limit is no fault: nothing is reported');
});

test('a thread limit gives a smaller pool that works, or a catchable error from require when no thread starts', { skip: (!isRoot && 'needs root to run node as a user whose threads alone count') || (underAsan() && 'the sanitizer runtime aborts where it cannot start threads of its own') }, () => {
  // The child lowers its own limit to the threads it has now, plus `spare`, then loads.
  const load = (spare) => `
    const { execFileSync } = require('node:child_process');
    const own = Number(require('node:fs').readFileSync('/proc/self/status', 'utf8').match(/Threads:\\s+(\\d+)/)[1]);
    execFileSync('prlimit', ['--pid', String(process.pid), '--nproc=' + (own + ${spare})]);
    try {
      const m = require(${JSON.stringify(entry)});
      m.readTags(${JSON.stringify(sample)}).then((tags) => console.log(JSON.stringify({ threads: m.threads, title: tags.title })));
    } catch (e) {
      console.log(JSON.stringify({ code: e.code, message: e.message }));
    }
  `;
  // Node may start a thread of its own meanwhile: the pool gets what is left of the three.
  const fewer = limited('true', load(3), { unprivileged: true }).result;
  assert.ok(fewer.threads >= 1 && fewer.threads <= 3, `a pool of ${fewer.threads}`);
  assert.equal(fewer.title, 'A Quiet Tone');
  assert.deepEqual(limited('true', load(0), { unprivileged: true }).result, {
    code: 'GenericFailure',
    message: 'Failed to start the worker pool: Resource temporarily unavailable (os error 11)',
  });
});

test('no descriptor left: a change fails with the system\'s error and the file untouched, never changed in place instead', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'melotag-descriptors-'));
  try {
    const audio = fs.readFileSync(sample);
    // Copies made first; then, for each, all descriptors taken but `free` of them.
    const files = Array.from({ length: 10 }, (_, free) => {
      const file = path.join(dir, `${free}.mp3`);
      fs.writeFileSync(file, audio);
      return { file, free, inode: fs.statSync(file).ino };
    });
    const { result } = limited('ulimit -n 256', `
      const melotag = require(${JSON.stringify(entry)});
      const fs = require('node:fs');
      const picture = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(200000, 9)]);
      const files = ${JSON.stringify(files)};
      (async () => {
        const outcomes = [];
        for (const { file, free } of files) {
          const taken = [];
          try {
            for (;;) taken.push(fs.openSync('/dev/null', 'r'));
          } catch {}
          taken.splice(0, free).forEach((fd) => fs.closeSync(fd));
          outcomes.push(await melotag.writeTags(file, { title: 'grown', image: { data: picture } }).then(() => 'resolved', (e) => e.message));
          taken.forEach((fd) => fs.closeSync(fd));
        }
        console.log(JSON.stringify(outcomes));
      })();
    `);
    const expected = sha256(audio);
    let refused = 0;
    result.forEach((outcome, i) => {
      const { file, free, inode } = files[i];
      if (outcome === 'resolved') {
        // One name in a folder that takes new files: the new file is renamed over it.
        assert.notEqual(fs.statSync(file).ino, inode, `${free} free: changed in place`);
        assert.notEqual(sha256(fs.readFileSync(file)), expected, `${free} free: resolved, unchanged`);
      } else {
        refused++;
        assert.match(outcome, /Too many open files \(os error 24\)$/, `${free} free`);
        assert.equal(sha256(fs.readFileSync(file)), expected, `${free} free: rejected, but changed`);
      }
    });
    assert.ok(refused > 0 && refused < files.length, `${refused} of ${files.length} refused`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
