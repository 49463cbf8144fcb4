'use strict';
// Changes killed at any moment where the file itself is changed (several names, a folder
// that refuses a new file, a cover over the padding) or where a long name shortens the new
// file's name: the next call on the file gives the old file or the new one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addon, sha256, png, needs } = require('./helpers');
const { longFile, workDir, freshDir, leftovers, coverFile, bigCover, startWorker, nobody, journalsLeft } =
  require('./helpers/writers');

const entry = path.join(__dirname, '..');

// Changes that cannot take the new-file road, and one that would pass the name limit with
// it, killed at any moment: the next call on each file finds what the change left (its
// journal) and gives back the old bytes, or the change had finished. MELOTAG_KILL_ROUNDS
// sets the rounds per row (npm run test:kill runs 200).
const killRounds = Number(process.env.MELOTAG_KILL_ROUNDS) || 2;
const largeCover = (fill) => Buffer.concat([png, Buffer.alloc(3 << 20, fill)]);
const inPlaceRows = {
  'a file with a second name (changed in place)': {
    prepare: (dir, file) => {
      const other = path.join(dir, `second-${path.basename(file)}`);
      fs.linkSync(file, other);
      return [file, other];
    },
  },
  'a name of 240 bytes (its temporary name shortened)': { fileName: (name) => `${'歌'.repeat(79)}${path.extname(name)}` },
  'a read-only directory (changed in place, by another user)': { readOnly: true },
  'a cover of 3 MB over one as large, within the padding': { overwrite: true },
};

test('a change in place or under a long name, killed at any moment: the next call gives the old file or the new one, byte for byte', needs('ffmpeg'), async (t) => {
  const states = { old: 0, new: 0 };
  let round = 0;
  const coverA = path.join(workDir, 'cover-a.png');
  const coverB = path.join(workDir, 'cover-b.png');
  fs.writeFileSync(coverA, largeCover(0x41));
  fs.writeFileSync(coverB, largeCover(0x42));
  for (const name of ['long.mp3', 'long.flac']) {
    const base = fs.readFileSync(longFile(name));
    const growing = { title: 'grown '.repeat(2000), imageFile: coverFile };
    const grown = await addon.writeTagsToBuffer(base, { title: growing.title, image: { data: bigCover } });
    const withA = await addon.writeCoverImageToBuffer(base, fs.readFileSync(coverA));
    const withB = await addon.writeCoverImageToBuffer(withA, fs.readFileSync(coverB));
    for (const [row, { prepare, fileName, readOnly, overwrite }] of Object.entries(inPlaceRows)) {
      const [before, after] = overwrite ? [withA, withB] : [base, grown];
      const call = overwrite ? (file) => ({ fn: 'writeCoverImageToFile', file, imageFile: coverB })
        : (file) => ({ fn: 'writeTags', file, record: growing });
      const known = { [sha256(before)]: 'old', [sha256(after)]: 'new' };
      await t.test(`${name}: ${row}`, async () => {
        // Round 0 runs to the end and times the calls; the kills land across that time.
        let span = 0;
        for (let k = 0; k <= killRounds; k++) {
          const dir = freshDir();
          const files = Array.from({ length: 6 }, (_, i) => path.join(dir, `${i}-${fileName ? fileName(name) : name}`));
          const names = files.map((file) => {
            fs.writeFileSync(file, before);
            if (readOnly) fs.chmodSync(file, 0o666);
            return prepare ? prepare(dir, file) : [file];
          });
          if (readOnly) fs.chmodSync(dir, 0o555); // root ignores this: the writer runs as nobody then
          const worker = startWorker(files.map((file, i) => ({ ...call(file), delay: i * 4 })), readOnly ? nobody : []);
          await worker.ready;
          const started = process.hrtime.bigint();
          worker.go();
          if (k > 0) setTimeout(() => worker.child.kill('SIGKILL'), span * (((round++ * 37) % 100) / 100));
          const { out } = await worker.exited;
          if (k === 0) {
            assert.equal(out, 'ready\ndone []\n', row);
            span = Number(process.hrtime.bigint() - started) / 1e6;
          }
          // The next call: a read in this process, or, for the other user's journals, theirs.
          if (readOnly) {
            const recovered = spawnSync(nobody[0], [...nobody.slice(1), process.execPath, path.join(entry, 'bin', 'melotag.js'), 'recover', ...files],
              { encoding: 'utf8' });
            assert.equal(recovered.status, 0, recovered.stderr);
          } else {
            for (const file of files) await addon.readTags(file);
          }
          for (const each of names.flat()) {
            const state = known[sha256(fs.readFileSync(each))];
            assert.ok(state, `${row}, round ${k}: ${path.basename(each)} is neither the old file nor the new one`);
            states[state]++;
          }
          fs.chmodSync(dir, 0o755);
          assert.deepEqual(journalsLeft(), [], `${row}, round ${k}`);
          // The next change takes away a new file a killed write left beside it.
          for (const file of files) await addon.writeTags(file, { album: 'after the kill' });
          assert.deepEqual(leftovers(dir), [], `${row}, round ${k}`);
          fs.rmSync(dir, { recursive: true });
        }
      });
    }
  }
  assert.ok(states.old > 0, 'no kill landed before a change was done');
});

