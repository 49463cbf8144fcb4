'use strict';
// The call bridge under ThreadSanitizer (run-tsan.sh): the main thread and worker threads
// keep many calls in flight over the path, Buffer and source functions, with failures among them,
// and two workers are terminated while theirs are still running. Prints the calls settled.
const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const fs = require('node:fs');
const path = require('node:path');

const fixtures = path.join(__dirname, '..', 'fixtures');
const files = ['mpeg/full.mp3', 'mpeg/covers.mp3', 'vorbis/plain.flac', 'vorbis/plain.ogg', 'mp4/plain.m4a', 'ape/plain.wv']
  .map((f) => path.join(fixtures, f))
  .filter((f) => fs.existsSync(f));
const m = require(process.env.MELOTAG_ADDON ? path.resolve(process.env.MELOTAG_ADDON) : path.join(__dirname, '..', '..'));

async function burst(rounds) {
  let settled = 0;
  const count = () => settled++;
  const buffers = files.map((f) => fs.readFileSync(f));
  for (let r = 0; r < rounds; r++) {
    const calls = [];
    for (let i = 0; i < 64; i++) {
      const k = i % files.length;
      calls.push(m.readTags(files[k]).then(count, count));
      calls.push(m.readTagsFromBuffer(buffers[k]).then(count, count));
      calls.push(m.writeTagsToBuffer(buffers[k], { title: `t${i}` }).then(count, count));
      calls.push(m.readTags('/nonexistent/file.mp3').then(count, count));
      // A source: each read handed to this thread and waited for on a worker.
      const bytes = buffers[k];
      const source = { size: bytes.length, read: async (offset, length) => bytes.subarray(offset, offset + length) };
      calls.push(m.readTagsFromSource(source, { minRead: 256 }).then(count, count));
    }
    await Promise.all(calls);
  }
  return settled;
}

if (isMainThread) {
  const workers = [0, 1, 2, 3].map((i) => {
    const w = new Worker(__filename);
    w.once('message', () => { if (i >= 2) w.terminate(); });
    return new Promise((resolve) => w.once('exit', resolve));
  });
  burst(4).then(async (n) => {
    await Promise.all(workers);
    console.log(n);
  });
} else {
  parentPort.postMessage('started');
  burst(4).then(() => {});
}
