'use strict';
// Many changing calls at once on one file, from this process and from several others:
// none of them loses another's change, and the audio stays as it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addon, png, audioMd5, needs } = require('./helpers');
const { makeCalls } = require('./helpers/change-worker');
const { longNames, longFile, workDir, freshDir, leftovers, coverFile, bigCover, startWorker } = require('./helpers/writers');

// Makes `calls` in this process (processes 0) or spread over that many processes that
// all start at the same moment; the messages of the calls that failed.
async function makeCallsIn(processes, calls) {
  if (processes === 0) {
    const results = await makeCalls(addon, calls);
    return results.filter((r) => r.status === 'rejected').map((r) => r.reason.message);
  }
  const workers = Array.from({ length: processes }, (_, i) => startWorker(calls.filter((_, j) => j % processes === i)));
  await Promise.all(workers.map((w) => w.ready));
  workers.forEach((w) => w.go());
  const failures = [];
  for (const { code, out } of await Promise.all(workers.map((w) => w.exited))) {
    assert.equal(code, 0, out);
    failures.push(...JSON.parse(out.match(/^done (.*)$/m)[1]));
  }
  return failures;
}

// Every call sets a field no other call sets, so whatever order they run in, all of them
// must be in the file at the end: a lost change shows as a missing field.
const oneFieldEach = {
  title: 'Title of one call', artists: ['A one', 'A two'], album: 'Album of another', year: 1999, genre: 'Genre',
  track: { no: 3, of: 9 }, albumArtists: ['Album artist'], comment: 'long comment '.repeat(3000), disc: { no: 1, of: 2 },
};
// Whole records of different sizes, cover writes and clears: in any order, the file ends
// holding one record's fields whole, or none.
const wholeRecords = Array.from({ length: 8 }, (_, i) => ({
  title: `title ${i}`, artists: [`artist ${i}`], album: `album ${i} `.repeat(1 + (i % 4) * 400), track: { no: i + 1, of: 8 },
  ...(i % 2 ? {} : { imageFile: coverFile }),
}));
const smallCover = path.join(workDir, 'small.png');
fs.writeFileSync(smallCover, png);

const composedBy = ['Composer of one call'];
const bursts = {
  'one field each, a cover write and empty writes': (file) => [
    ...Object.entries(oneFieldEach).map(([key, value]) => ({ fn: 'writeTags', file, record: { [key]: value } })),
    { fn: 'writeCoverImageToFile', file, imageFile: coverFile },
    { fn: 'writeMetadata', file, changes: { fields: { composers: composedBy } } },
    ...[1, 2, 3].map(() => ({ fn: 'writeTags', file, record: {} })),
  ],
  'whole records, clears and cover writes': (file) => [
    ...wholeRecords.map((record) => ({ fn: 'writeTags', file, record })),
    ...[1, 2, 3].map(() => ({ fn: 'clearTags', file })),
    ...[coverFile, smallCover, coverFile].map((imageFile) => ({ fn: 'writeCoverImageToFile', file, imageFile })),
  ],
};

async function checkBurstResult(burst, file, label) {
  const tags = await addon.readTags(file);
  const image = tags.image?.data;
  if (image) assert.ok(image.equals(bigCover) || image.equals(png), `${label}: a cover none of the calls wrote`);
  if (burst.startsWith('one field')) {
    for (const [key, value] of Object.entries(oneFieldEach)) assert.deepEqual(tags[key], value, `${label}: ${key} was lost`);
    assert.ok(image?.equals(bigCover), `${label}: the cover was lost`);
    assert.deepEqual((await addon.readMetadata(file)).fields.composers, composedBy, `${label}: the composers were lost`);
    return;
  }
  const keys = ['title', 'artists', 'album', 'track'];
  // A clear came last, or last but the cover writes (a tag with a cover lists no artists).
  if (keys.every((key) => tags[key] === undefined || tags[key].length === 0)) return;
  const i = wholeRecords.findIndex((r) => r.title === tags.title);
  assert.ok(i >= 0, `${label}: a title none of the calls wrote: ${String(tags.title).slice(0, 40)}`);
  for (const key of keys) assert.deepEqual(tags[key], wholeRecords[i][key], `${label}: ${key} is not that of record ${i}`);
}

test('many changing calls at once on one file, from this process and from several, lose no change and keep the audio', needs('ffmpeg'), async (t) => {
  for (const name of longNames) {
    const original = longFile(name);
    const md5 = audioMd5(original);
    for (const processes of [0, 3]) {
      for (const [burst, calls] of Object.entries(bursts)) {
        const label = `${name}, ${burst}, ${processes ? `${processes} processes` : 'one process'}`;
        // The WebAssembly build locks a file within its process only.
        const skip = processes > 0 && addon.backend === 'wasm' && 'no lock across processes in the WebAssembly build';
        await t.test(label, { skip }, async () => {
          const dir = freshDir();
          const file = path.join(dir, name);
          fs.copyFileSync(original, file);
          // Started a little apart, so that calls arrive while others are saving.
          const staggered = calls(file).map((call, k) => ({ ...call, delay: (k % 8) * 3 }));
          assert.deepEqual(await makeCallsIn(processes, staggered), [], label);
          await checkBurstResult(burst, file, label);
          assert.equal(audioMd5(file), md5, `${label}: the audio changed`);
          assert.deepEqual(leftovers(dir), [], label);
        });
      }
    }
  }
});

