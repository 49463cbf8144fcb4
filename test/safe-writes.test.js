'use strict';
// A save that cannot finish leaves the file as it was: out of space while a tag grows,
// killed in the middle of a write, or racing other saves of the same file from this
// process or others.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addon, fixture, tmpCopy, sha256, png, mp3Frames, tmpFile, audioMd5, needs } = require('./helpers');

const entry = path.join(__dirname, '..');

// One file of each container type the fixtures hold.
const samples = ['mpeg/tagged.aac', 'mpeg/full.mp3', 'vorbis/plain.flac', 'vorbis/plain.ogg', 'vorbis/plain.opus',
  'vorbis/plain.spx', 'mp4/tagged.m4a', 'mp4/faststart.m4a', 'ape/tagged.ape', 'ape/tagged.mpc', 'ape/tagged.wv',
  'iff/id3.wav', 'iff/id3.aiff'].filter((name) => fs.existsSync(fixture(name)));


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

const { longNames, longFile, freshDir, leftovers, coverFile, bigCover, startWorker, nobody } =
  require('./helpers/writers');

test('a writer killed at any moment of a growing write, a clear or a cover write leaves each file old or new, byte for byte', needs('ffmpeg'), async () => {
  const growing = { title: 'grown '.repeat(2000), image: { data: bigCover } };
  const states = { old: 0, new: 0 };
  let round = 0;
  for (const name of longNames) {
    const base = fs.readFileSync(longFile(name));
    const tagged = await addon.writeTagsToBuffer(base, growing);
    const operations = {
      'growing writeTags': {
        before: base, after: tagged,
        call: (file) => ({ fn: 'writeTags', file, record: { title: growing.title, imageFile: coverFile } }),
      },
      clearTags: { before: tagged, after: await addon.clearTagsToBuffer(tagged), call: (file) => ({ fn: 'clearTags', file }) },
      writeCoverImageToFile: {
        before: base, after: await addon.writeCoverImageToBuffer(base, bigCover),
        call: (file) => ({ fn: 'writeCoverImageToFile', file, imageFile: coverFile }),
      },
    };
    for (const [operation, { before, after, call }] of Object.entries(operations)) {
      const known = { [sha256(before)]: 'old', [sha256(after)]: 'new' };
      for (const signal of ['SIGKILL', 'SIGINT']) {
        // Six copies, their writes started a few ms apart, so one kill meets them at
        // different points; the kill itself comes later from round to round.
        const dir = freshDir();
        const files = Array.from({ length: 6 }, (_, k) => path.join(dir, `${k}-${name}`));
        files.forEach((file) => fs.writeFileSync(file, before));
        const worker = startWorker(files.map((file, k) => ({ ...call(file), delay: k * 4 })));
        await worker.ready;
        worker.go();
        setTimeout(() => worker.child.kill(signal), 1 + ((round++ * 7) % 60));
        await worker.exited;
        for (const file of files) {
          const state = known[sha256(fs.readFileSync(file))];
          assert.ok(state, `${operation} on ${name}, ${signal}: ${path.basename(file)} is neither the old file nor the new one`);
          states[state]++;
        }
        // The next change of each file takes away what the killed one left beside it.
        for (const file of files) await addon.writeTags(file, { album: 'after the kill' });
        assert.deepEqual(leftovers(dir), [], `${operation} on ${name}, ${signal}`);
        for (const file of files) assert.equal((await addon.readTags(file)).album, 'after the kill');
        fs.rmSync(dir, { recursive: true });
      }
    }
  }
  assert.ok(states.old > 0, 'no kill landed before a write was done');
});

// Where a new file cannot take the old one's place, the file changes in place, and ends
// as the same bytes a Buffer write gives.
const placements = [
  {
    name: 'a file with a second name: both names see the new tags, one inode',
    prepare(dir, file) {
      const other = path.join(dir, 'second-name');
      fs.linkSync(file, other);
      return { names: [file, other], sameInode: true };
    },
  },
  {
    name: 'a file in a directory where no file can be made: changed in place',
    prepare(dir, file) {
      fs.chmodSync(file, 0o666);
      fs.chmodSync(dir, 0o555); // root ignores this: the call runs as nobody then
      return { names: [file], sameInode: true, prefix: nobody };
    },
  },
  {
    name: 'a symbolic link: the file it names changes, the link stays a link',
    prepare(dir, file) {
      const link = path.join(dir, 'link.audio');
      fs.symlinkSync(path.basename(file), link);
      return { names: [file, link], target: link, link };
    },
  },
];

test('hard links, a read-only directory and symbolic links: the new tags under every name', needs('ffmpeg'), async (t) => {
  for (const name of ['long.mp3', 'long.flac', 'long.m4a']) {
    const base = fs.readFileSync(longFile(name));
    const md5 = audioMd5(longFile(name));
    const expected = await addon.writeTagsToBuffer(base, { title: 'placed', image: { data: bigCover } });
    for (const row of placements) {
      await t.test(`${name}: ${row.name}`, async () => {
        const dir = freshDir();
        const file = path.join(dir, name);
        fs.writeFileSync(file, base);
        const inode = fs.statSync(file).ino;
        const { names, sameInode, prefix, target = file, link } = row.prepare(dir, file);
        const worker = startWorker([{ fn: 'writeTags', file: target, record: { title: 'placed', imageFile: coverFile } }], prefix);
        await worker.ready;
        worker.go();
        const { out } = await worker.exited;
        assert.equal(out, 'ready\ndone []\n');
        fs.chmodSync(dir, 0o755);
        for (const each of names) {
          assert.ok(fs.readFileSync(each).equals(expected), `${each}: not the bytes a Buffer write gives`);
          assert.equal(audioMd5(each), md5);
        }
        if (sameInode) assert.equal(fs.statSync(file).ino, inode, 'the file was replaced, not changed');
        if (link) assert.ok(fs.lstatSync(link).isSymbolicLink(), 'the link was replaced by a file');
        assert.deepEqual(leftovers(dir), []);
      });
    }
  }
});

test('a FIFO, a directory or a device given as a path is refused at once by every function that takes one', async (t) => {
  const dir = freshDir();
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const kinds = [
    { kind: 'a FIFO nobody writes to', path: fifo, is: (s) => s.isFIFO() },
    { kind: 'a directory', path: dir, is: (s) => s.isDirectory() },
    { kind: 'a device', path: '/dev/null', is: (s) => s.isCharacterDevice() },
  ];
  const opened = 'Failed to open file: not a regular file';
  const read = 'Failed to read file: not a regular file';
  const functions = {
    readTags: [(p) => addon.readTags(p), opened],
    writeTags: [(p) => addon.writeTags(p, { title: 'x' }), opened],
    clearTags: [(p) => addon.clearTags(p), opened],
    readCoverImageFromFile: [(p) => addon.readCoverImageFromFile(p), read],
    writeCoverImageToFile: [(p) => addon.writeCoverImageToFile(p, png), read],
    readMetadata: [(p) => addon.readMetadata(p), opened],
    writeMetadata: [(p) => addon.writeMetadata(p, { fields: { title: 'x' } }), opened],
  };
  for (const { kind, path: target, is } of kinds) {
    // A call that waited for the FIFO's writer would never end: the test's timeout says so.
    await t.test(kind, { timeout: 30_000 }, async () => {
      for (const [name, [call, message]] of Object.entries(functions)) {
        await assert.rejects(call(target), { message, code: 'GenericFailure' }, `${name} on ${kind}`);
        assert.ok(is(fs.lstatSync(target)), `${name} replaced ${kind}`);
      }
    });
  }
  assert.deepEqual(leftovers(dir), []);
});

test('the command line never reads what a killed write left beside a file, even with every file asked for', async () => {
  const { walk } = require('../bin/cli/walk');
  const dir = freshDir();
  fs.writeFileSync(path.join(dir, 'song.mp3'), mp3Frames());
  fs.writeFileSync(path.join(dir, '.song.mp3.melotag-Ab12Cd'), mp3Frames());
  fs.writeFileSync(path.join(dir, '.song.mp3.melotag-journal'), mp3Frames());
  fs.writeFileSync(path.join(dir, '.hidden.mp3'), mp3Frames());
  for (const all of [false, true]) {
    const found = [];
    await walk(dir, { all, onFile: (file) => found.push(path.basename(file)), onError: assert.fail });
    assert.deepEqual(found.sort(), ['.hidden.mp3', 'song.mp3'], `all: ${all}`);
  }
});
