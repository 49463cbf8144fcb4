'use strict';
// Buffers as a careless or hostile caller hands them over: never written to by any
// operation, changed while a call is in flight; and the inputs the fuzzer found faults
// with, kept in fixtures/regressions, through every Buffer function.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addon, sha256, png, fullRecord } = require('./helpers');

const fixtures = path.join(__dirname, 'fixtures');
const audioFiles = (dir) =>
  fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && !entry.name.endsWith('.sh'))
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));

// Every Buffer function, with the Buffers it is given.
const bufferCalls = {
  readTagsFromBuffer: (audio) => [audio],
  writeTagsToBuffer: (audio) => [audio, fullRecord],
  clearTagsToBuffer: (audio) => [audio],
  readCoverImageFromBuffer: (audio) => [audio],
  writeCoverImageToBuffer: (audio) => [audio, png],
};

test('no operation changes the Buffers it is given', async () => {
  const image = fullRecord.image.data;
  for (const file of audioFiles(fixtures)) {
    const audio = fs.readFileSync(file);
    const before = [sha256(audio), sha256(png), sha256(image)];
    for (const [name, args] of Object.entries(bufferCalls)) {
      await addon[name](...args(audio)).catch(() => {});
      assert.deepEqual([sha256(audio), sha256(png), sha256(image)], before, `${name} on ${path.relative(fixtures, file)}`);
    }
  }
});

test('Buffers changed and refilled by the caller while calls are in flight', () => {
  const entry = path.join(__dirname, '..');
  const files = audioFiles(fixtures).filter((file) => !file.includes('regressions'));
  const script = `
    const melotag = require(${JSON.stringify(entry)});
    const fs = require('node:fs');
    const files = ${JSON.stringify(files)};
    const png = Buffer.from(${JSON.stringify(png.toString('hex'))}, 'hex');
    const calls = [];
    for (let round = 0; round < 40; round++) {
      for (const file of files) {
        const audio = fs.readFileSync(file);
        const image = Buffer.from(png);
        calls.push(melotag.writeTagsToBuffer(audio, { title: 'x', image: { data: image } }),
          melotag.readTagsFromBuffer(audio), melotag.clearTagsToBuffer(audio),
          melotag.writeCoverImageToBuffer(audio, image), melotag.readCoverImageFromBuffer(audio));
        // Scribbled over at once, while the calls copy it on their worker threads.
        for (let i = 0; i < audio.length; i += 7) audio[i] = (i * 31 + round) & 255;
        image.fill(round);
        if (round % 8 === 7) globalThis.gc();
      }
    }
    Promise.allSettled(calls).then((all) => console.log(all.length));
  `;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(Number(run.stdout), 40 * files.length * 5);
});

test('the inputs the fuzzer found faults with resolve or reject, and what they write reads back', async () => {
  const kept = audioFiles(path.join(fixtures, 'regressions'));
  assert.ok(kept.length > 0);
  for (const file of kept) {
    const audio = fs.readFileSync(file);
    const name = path.basename(file);
    for (const [call, args] of Object.entries(bufferCalls)) {
      const outcome = await addon[call](...args(audio)).then((value) => ({ value }), (error) => ({ error }));
      if (outcome.error) {
        assert.equal(outcome.error.code, 'GenericFailure', `${call} on ${name}`);
        continue;
      }
      if (call === 'writeTagsToBuffer') {
        const back = await addon.readTagsFromBuffer(outcome.value);
        assert.equal(back.title, fullRecord.title, name);
      }
    }
  }
});
