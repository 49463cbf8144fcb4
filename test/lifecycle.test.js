'use strict';
// The module under load and through the lives of threads and processes: many calls in
// flight at once, worker threads that load it, end or are terminated with calls in
// flight, and what a long run leaves behind (file descriptors, resident memory). Each
// case runs in a child process of its own, so a crash shows as its exit status.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const entry = path.join(__dirname, '..');
const fixtures = path.join(__dirname, 'fixtures');

// One file of each container type the fixtures hold.
const samples = ['mpeg/tagged.aac', 'mpeg/full.mp3', 'vorbis/plain.flac', 'vorbis/plain.ogg', 'vorbis/plain.opus',
  'vorbis/plain.spx', 'mp4/tagged.m4a', 'ape/tagged.ape', 'ape/tagged.mpc', 'ape/tagged.wv', 'iff/id3.wav', 'iff/id3.aiff']
  .map((name) => path.join(fixtures, name))
  .filter((file) => fs.existsSync(file));

// Runs `body` in a fresh node; it may print one JSON line as its last output.
function child(body, { timeout = 120_000, args = [], env = process.env } = {}) {
  const prelude = `
    const melotag = require(${JSON.stringify(entry)});
    const fs = require('node:fs');
    const samples = ${JSON.stringify(samples)};
    const png = Buffer.from(${JSON.stringify(require('./helpers').png.toString('hex'))}, 'hex');
  `;
  const run = spawnSync(process.execPath, [...args, '-e', prelude + body], { encoding: 'utf8', timeout, env });
  assert.equal(run.signal, null, `ended by ${run.signal}\n${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  const last = run.stdout.trim().split('\n').pop();
  return last ? JSON.parse(last) : undefined;
}

const underAsan = () => /libasan/.test(fs.readFileSync('/proc/self/maps', 'utf8'));

test('10,000 calls in flight at once, over every function and container, each settle exactly once', () => {
  const result = child(`
    const buffers = samples.map((file) => fs.readFileSync(file));
    const junk = Buffer.from('not audio at all');
    const calls = [
      (s, i) => melotag.readTagsFromBuffer(buffers[s]),
      (s, i) => melotag.writeTagsToBuffer(buffers[s], { title: 'T' + i, track: { no: i % 99 + 1 } }),
      (s, i) => melotag.clearTagsToBuffer(buffers[s]),
      (s, i) => melotag.readCoverImageFromBuffer(buffers[s]),
      (s, i) => melotag.writeCoverImageToBuffer(buffers[s], png),
      (s, i) => melotag.readTags(samples[s]),
      (s, i) => melotag.readCoverImageFromFile(samples[s]),
      (s, i) => melotag.readTagsFromBuffer(junk),
      (s, i) => melotag.readTags('/nonexistent/' + i),
    ];
    const outcome = (promise) => promise.then(() => 'resolved', (e) => e.message);
    (async () => {
      // Each function on each file once, alone: what every call in the flood must give.
      const expected = [];
      for (let k = 0; k < calls.length; k++)
        for (let s = 0; s < samples.length; s++) expected.push(await outcome(calls[k](s, 0)));
      const settled = new Uint8Array(10000);
      const promises = [];
      let differing = 0;
      for (let i = 0; i < settled.length; i++) {
        const pair = i % expected.length;
        const k = Math.floor(pair / samples.length), s = pair % samples.length;
        promises.push(outcome(calls[k](s, i)).then((got) => {
          settled[i]++;
          if (got !== expected[pair]) differing++;
        }));
      }
      await Promise.all(promises);
      setTimeout(() => console.log(JSON.stringify({ once: settled.every((n) => n === 1), differing,
        kinds: new Set(expected).size })), 200);
    })();
  `);
  assert.equal(result.once, true);
  assert.equal(result.differing, 0);
  assert.ok(result.kinds >= 2); // both resolutions and rejections were among them
});

test('the module loaded in workers and the main thread at once; workers end or are terminated with calls in flight', () => {
  const result = child(`
    const { Worker } = require('node:worker_threads');
    const body = \`
      const melotag = require(\${JSON.stringify(${JSON.stringify(entry)})});
      const fs = require('node:fs');
      const { parentPort, workerData } = require('node:worker_threads');
      const bytes = fs.readFileSync(workerData.file);
      for (let i = 0; i < 200; i++) {
        melotag.writeTagsToBuffer(bytes, { title: 'w' + i }).catch(() => {});
        melotag.readTags(workerData.file).catch(() => {});
      }
      melotag.readTagsFromBuffer(bytes).catch(() => {}).then(() => parentPort.postMessage('ready'));
    \`;
    const start = (i) => new Worker(body, { eval: true, workerData: { file: samples[i % samples.length] } });
    const main = Array.from({ length: 200 }, (_, i) => melotag.readTagsFromBuffer(fs.readFileSync(samples[i % samples.length])));
    let rounds = 0;
    // Round after round, workers are terminated as soon as their first call has settled,
    // with the rest of theirs still in flight; others end on their own.
    function round() {
      const workers = Array.from({ length: 6 }, (_, i) => start(i + rounds));
      return Promise.all(workers.map((w, i) => new Promise((resolve, reject) => {
        w.once('error', reject);
        w.once('exit', resolve);
        w.once('message', () => { if (i % 2 === 0) w.terminate(); });
      })));
    }
    (async () => {
      for (; rounds < 5; rounds++) await round();
      const settled = await Promise.allSettled(main);
      console.log(JSON.stringify({ rounds, main: settled.filter((s) => s.status === 'fulfilled').length }));
    })();
  `);
  assert.deepEqual(result, { rounds: 5, main: 200 });
});

test('a module loaded only by workers, each ending in turn, loads again in the next', () => {
  const result = child(`
    const { Worker } = require('node:worker_threads');
    const body = \`
      const melotag = require(\${JSON.stringify(${JSON.stringify(entry)})});
      const { parentPort, workerData } = require('node:worker_threads');
      for (let i = 0; i < 100; i++) melotag.readTags(workerData.file).catch(() => {});
      melotag.readTags(workerData.file).then(() => 'read', (e) => e.message).then((m) => parentPort.postMessage(m));
    \`;
    (async () => {
      const seen = [];
      for (let i = 0; i < 6; i++) {
        const w = new Worker(body, { eval: true, workerData: { file: samples[i % samples.length] } });
        // Listened for from the start: a worker that ends without its message shows as such.
        const exited = new Promise((resolve) => w.once('exit', resolve));
        seen.push(await new Promise((resolve, reject) => {
          w.once('error', reject);
          w.once('message', resolve);
          exited.then((code) => resolve('ended with ' + code + ' before its message'));
        }));
        // Every other worker is left to end by itself with its calls still in flight.
        if (i % 2) await w.terminate();
        else await exited;
      }
      console.log(JSON.stringify(seen));
    })();
  `);
  assert.deepEqual(result, Array(6).fill('read'));
});

test('file descriptors: none left open after successful and failing calls of every kind', () => {
  const result = child(`
    const os = require('node:os');
    const path = require('node:path');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-fd-'));
    const copies = samples.map((file, i) => {
      const copy = path.join(dir, i + path.extname(file));
      fs.copyFileSync(file, copy);
      return copy;
    });
    const readOnly = path.join(dir, 'read-only.mp3');
    fs.copyFileSync(samples[0], readOnly);
    fs.chmodSync(readOnly, 0o444);
    const junk = path.join(dir, 'junk.mp3');
    fs.writeFileSync(junk, 'not audio');
    const fds = () => fs.readdirSync('/proc/self/fd').length;
    (async () => {
      await melotag.readTags(copies[0]);  // the pool and the module's own handles exist from here on
      const before = fds();
      for (let round = 0; round < 20; round++) {
        const calls = [];
        for (const file of [...copies, readOnly, junk, path.join(dir, 'missing.mp3'), dir]) {
          calls.push(melotag.readTags(file), melotag.writeTags(file, { title: 'r' + round }), melotag.clearTags(file),
            melotag.readCoverImageFromFile(file), melotag.writeCoverImageToFile(file, png));
        }
        await Promise.allSettled(calls);
      }
      const after = fds();
      fs.rmSync(dir, { recursive: true, force: true });
      console.log(JSON.stringify({ before, after }));
    })();
  `);
  assert.equal(result.after, result.before);
});

test('resident memory does not grow over 20,000 calls', { skip: underAsan() && 'the sanitizer allocator holds freed memory' }, () => {
  const result = child(`
    const buffers = samples.map((file) => fs.readFileSync(file));
    let n = 0;
    async function batch(count) {
      for (let done = 0; done < count; done += 500) {
        const calls = [];
        for (let i = 0; i < 500; i++, n++) {
          const bytes = buffers[n % buffers.length];
          const k = n % 5;
          calls.push(k === 0 ? melotag.writeTagsToBuffer(bytes, { title: 'T' + n, image: { data: png } })
            : k === 1 ? melotag.readTagsFromBuffer(bytes)
            : k === 2 ? melotag.clearTagsToBuffer(bytes)
            : k === 3 ? melotag.readTags(samples[n % samples.length])
            : melotag.readTagsFromBuffer(Buffer.from('junk ' + n)));
        }
        await Promise.allSettled(calls);
      }
    }
    const rss = () => { globalThis.gc(); globalThis.gc(); return process.memoryUsage().rss; };
    (async () => {
      await batch(5000);  // warm up: pool threads, allocator arenas, code
      const before = rss();
      await batch(20000);
      const after = rss();
      console.log(JSON.stringify({ before, after }));
    })();
  `, {
    // A young generation of a fixed size: the calls' JavaScript garbage (the WebAssembly
    // build makes more of it) would otherwise grow it by tens of MB, which is no leak.
    args: ['--expose-gc', '--max-semi-space-size=1'],
    // glibc's default trimming and few arenas: the memory the add-on's allocator settings
    // keep cached in each worker's arena is not what this looks for.
    env: { ...process.env, MALLOC_ARENA_MAX: '2', MALLOC_TRIM_THRESHOLD_: '131072' },
  });
  // A leak of even 500 bytes a call would show as 10 MB.
  assert.ok(result.after - result.before < 10 * 1024 * 1024, `grew from ${result.before} to ${result.after}`);
});
