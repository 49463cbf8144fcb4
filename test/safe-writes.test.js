'use strict';
// A save that cannot finish leaves the file as it was: out of space while a tag grows,
// killed in the middle of a cover write, or racing other saves of the same file.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addon, fixture, tmpCopy, sha256, png, mp3Frames, tmpFile } = require('./helpers');

const entry = path.join(__dirname, '..');

// One file of each container type the fixtures hold.
const samples = ['mpeg/tagged.aac', 'mpeg/full.mp3', 'vorbis/plain.flac', 'vorbis/plain.ogg', 'vorbis/plain.opus',
  'vorbis/plain.spx', 'mp4/tagged.m4a', 'mp4/faststart.m4a', 'ape/tagged.ape', 'ape/tagged.mpc', 'ape/tagged.wv',
  'iff/id3.wav', 'iff/id3.aiff'].filter((name) => fs.existsSync(fixture(name)));

// A PNG far larger than any fixture, so that the tag must grow and the audio after it move.
const bigCover = Buffer.concat([png, Buffer.alloc(256 * 1024, 0x5a)]);

// Runs one call in a node whose file size limit is `limit` bytes, with SIGXFSZ ignored so
// that a write past the limit fails with EFBIG instead of ending the process.
function underSizeLimit(limit, call, args) {
  const script = `
    process.on('SIGXFSZ', () => {});
    const melotag = require(${JSON.stringify(entry)});
    const [file, cover] = process.argv.slice(1);
    const image = require('node:fs').readFileSync(cover);
    (${call})(melotag, file, image).then(() => console.log('saved'), (e) => console.log(e.message));
  `;
  const run = spawnSync('prlimit', [`--fsize=${limit}`, process.execPath, '-e', script, ...args], {
    encoding: 'utf8', timeout: 60_000,
  });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim();
}

const growingSaves = {
  writeTags: '(m, file, image) => m.writeTags(file, { title: "T".repeat(5000), image: { data: image } })',
  writeCoverImageToFile: '(m, file, image) => m.writeCoverImageToFile(file, image)',
};

test('out of space while the tag grows: the save fails and the file is byte for byte as it was', () => {
  const cover = tmpFile(bigCover, 'cover.png');
  for (const name of samples) {
    for (const [operation, call] of Object.entries(growingSaves)) {
      const file = tmpCopy(name);
      const before = fs.readFileSync(file);
      // Room for the file as it is and a little more, never for the grown tag.
      for (const limit of [before.length, before.length + 4096]) {
        const said = underSizeLimit(limit, call, [file, cover]);
        assert.match(said, /File too large \(os error 27\)/, `${operation} ${name}`);
        assert.equal(sha256(fs.readFileSync(file)), sha256(before), `${operation} ${name} under ${limit}`);
      }
      // Nothing is left beside it either.
      assert.deepEqual(fs.readdirSync(path.dirname(file)).filter((f) => f.includes('.melotag-')), [], name);
    }
  }
});

test('the same saves succeed with room to spare', async () => {
  for (const name of samples) {
    const file = tmpCopy(name);
    const said = underSizeLimit(fs.statSync(file).size + bigCover.length * 4, growingSaves.writeTags, [file, tmpFile(bigCover, 'cover.png')]);
    assert.equal(said, 'saved', name);
    assert.deepEqual(await addon.readCoverImageFromFile(file), bigCover, name);
  }
});

test('writeCoverImageToFile killed at any moment leaves the old file or the new one', async () => {
  // Large enough that the write takes a while, so the kill lands inside it.
  const original = mp3Frames(24000);
  const written = await addon.writeCoverImageToBuffer(original, bigCover);
  const states = new Set([sha256(original), sha256(written)]);
  const script = `
    const melotag = require(${JSON.stringify(entry)});
    const [file, cover] = process.argv.slice(1);
    const image = require('node:fs').readFileSync(cover);
    process.stdout.write('go\\n');
    melotag.writeCoverImageToFile(file, image).then(() => process.stdout.write('done\\n'));
  `;
  const cover = tmpFile(bigCover, 'cover.png');
  let finished = 0, interrupted = 0;
  for (let round = 0; round < 24; round++) {
    const file = tmpFile(original, 'long.mp3');
    const child = spawn(process.execPath, ['-e', script, file, cover], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    await new Promise((resolve) => {
      child.stdout.on('data', (chunk) => {
        out += chunk;
        if (out === 'go\n') setTimeout(() => child.kill('SIGKILL'), Math.random() * 60);
      });
      child.on('exit', resolve);
    });
    if (out.includes('done')) finished++;
    else interrupted++;
    assert.ok(states.has(sha256(fs.readFileSync(file))), `round ${round}: the file is neither the old nor the new one`);
  }
  assert.ok(interrupted > 0, 'no kill landed before the write finished');
  assert.ok(finished + interrupted === 24);
});

test('concurrent writeTags on one file leave a valid file holding one of the records', async () => {
  for (const name of samples) {
    const file = tmpCopy(name);
    const records = Array.from({ length: 24 }, (_, i) => ({
      title: `title ${i}`,
      artists: [`artist ${i}`],
      album: `album ${i}`.repeat(1 + (i % 7) * 40), // sizes differ, so some saves move the audio
      track: { no: i + 1, of: 24 },
      image: { data: i % 3 ? png : bigCover },
    }));
    const results = await Promise.allSettled(records.map((record) => addon.writeTags(file, record)));
    assert.deepEqual(results.map((r) => r.status), records.map(() => 'fulfilled'), name);
    const tags = await addon.readTags(file);
    const i = records.findIndex((record) => record.title === tags.title);
    assert.ok(i >= 0, `${name}: the title is none of those written`);
    const cover = await addon.readCoverImageFromFile(file);
    assert.deepEqual(
      { title: tags.title, artists: tags.artists, album: tags.album, track: tags.track, image: cover },
      { ...records[i], image: records[i].image.data },
      `${name}: a mix of records`,
    );
  }
});
