'use strict';
// The calling convention of the ten functions: exports, argument errors thrown at once,
// failures as rejections, result kinds, and calls that settle independently.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { addon, fullRecord, mp3Frames, tmpFile, sha256, png } = require('./helpers');

const names = [
  'readTags',
  'readTagsFromBuffer',
  'writeTags',
  'writeTagsToBuffer',
  'clearTags',
  'clearTagsToBuffer',
  'readCoverImageFromBuffer',
  'writeCoverImageToBuffer',
  'readCoverImageFromFile',
  'writeCoverImageToFile',
  // Functions added since keep the ten's order and come after them.
  'readMetadata',
  'readMetadataFromBuffer',
  'writeMetadata',
  'writeMetadataToBuffer',
  'readTagsFromSource',
  'readMetadataFromSource',
  'readMetadataFromStream',
  'recoverFile',
];

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a synchronous throw');
}

test('the exports are the ten functions in order, then the newer ones, each named by its key, then the pool size', () => {
  assert.deepEqual(Object.keys(addon), [...names, 'threads']);
  for (const name of names) {
    assert.equal(typeof addon[name], 'function');
    assert.equal(addon[name].name, name);
  }
  assert.ok(Number.isInteger(addon.threads) && addon.threads >= 1, `threads: ${addon.threads}`);
  const esm = execFileSync(
    process.execPath,
    ['--input-type=module', '-e', `import * as m from ${JSON.stringify(path.join(__dirname, '..', 'index.mjs'))}; console.log(Object.keys(m).filter(k => k !== 'default').sort().join())`],
    { encoding: 'utf8' },
  );
  // The ES module also names the build in use, which the CommonJS object does not enumerate.
  assert.equal(esm.trim(), [...names, 'threads', 'backend'].sort().join());
  assert.equal(addon.backend, process.env.MELOTAG_BACKEND === 'wasm' ? 'wasm' : 'native');
});

test('argument problems throw synchronously with the status as code', () => {
  const audio = mp3Frames();
  const cases = [
    [() => addon.readTags(), 'StringExpected', /^Expected a string, found Undefined$/],
    [() => addon.readTags(42), 'StringExpected', /Number 42$/],
    [() => addon.readTags(true), 'StringExpected', /Boolean true$/],
    [() => addon.readTags(null), 'StringExpected', /Null$/],
    [() => addon.readTags({ a: [1] }), 'StringExpected', /Object \{"a":\[1\]\}$/],
    [() => addon.readTags(function named() {}), 'StringExpected', /function named\(\.\.\)$/],
    [() => addon.readTagsFromBuffer('x'), 'InvalidArg', /^Failed to create reference from Buffer$/],
    [() => addon.readTagsFromBuffer({}), 'InvalidArg', /^Failed to get Buffer pointer and length$/],
    [() => addon.writeCoverImageToBuffer(audio), 'InvalidArg', /^Failed to create reference from Buffer$/],
    [() => addon.writeTagsToBuffer(audio, { title: null }), 'StringExpected', /found Null on ApiAudioTags\.title$/],
    [() => addon.writeTagsToBuffer(audio, { artists: 'A' }), 'InvalidArg', /^Given napi value is not an array on ApiAudioTags\.artists$/],
    [() => addon.writeTagsToBuffer(audio, { artists: ['A', 1] }), 'StringExpected', /Number 1 on ApiAudioTags\.artists$/],
    [() => addon.writeTagsToBuffer(audio, { artists: [, 'A'] }), 'StringExpected', /Undefined on ApiAudioTags\.artists$/],
    [() => addon.writeTagsToBuffer(audio, { year: '2000' }), 'NumberExpected', /found String on ApiAudioTags\.year$/],
    [() => addon.writeTagsToBuffer(audio, { track: { no: 'x' } }), 'NumberExpected', / on ApiPosition\.no on ApiAudioTags\.track$/],
    [() => addon.writeTagsToBuffer(audio, { disc: { of: true } }), 'NumberExpected', / on ApiPosition\.of on ApiAudioTags\.disc$/],
    // Numbers the host would wrap are refused with the number shown; fractions are truncated (below).
    [() => addon.writeTagsToBuffer(audio, { year: -5 }), 'NumberExpected', /^Expected an unsigned 32-bit integer, found Number -5 on ApiAudioTags\.year$/],
    [() => addon.writeTagsToBuffer(audio, { year: -1.5 }), 'NumberExpected', /found Number -1\.5 on ApiAudioTags\.year$/],
    [() => addon.writeTagsToBuffer(audio, { year: 2 ** 32 }), 'NumberExpected', /found Number 4294967296 on ApiAudioTags\.year$/],
    [() => addon.writeTagsToBuffer(audio, { year: NaN }), 'NumberExpected', /found Number NaN on ApiAudioTags\.year$/],
    [() => addon.writeTagsToBuffer(audio, { track: { no: Infinity } }), 'NumberExpected', /found Number Infinity on ApiPosition\.no on ApiAudioTags\.track$/],
    [() => addon.writeTagsToBuffer(audio, { disc: { of: -Infinity } }), 'NumberExpected', /found Number -Infinity on ApiPosition\.of on ApiAudioTags\.disc$/],
    // A primitive where a record belongs.
    [() => addon.writeTagsToBuffer(audio, { track: 3 }), 'ObjectExpected', /^Expected an object, found Number 3 on ApiAudioTags\.track$/],
    [() => addon.writeTagsToBuffer(audio, { disc: '1/2' }), 'ObjectExpected', /^Expected an object, found String on ApiAudioTags\.disc$/],
    [() => addon.writeTagsToBuffer(audio, { image: true }), 'ObjectExpected', /^Expected an object, found Boolean true on ApiAudioTags\.image$/],
    [() => addon.writeTagsToBuffer(audio, { image: png.toString('latin1') }), 'ObjectExpected', /^Expected an object, found String on ApiAudioTags\.image$/],
    [() => addon.writeTagsToBuffer(audio, 7), 'ObjectExpected', /^Expected an object, found Number 7$/],
    [() => addon.writeTags('/x', 'title'), 'ObjectExpected', /^Expected an object, found String$/],
    [() => addon.writeTagsToBuffer(audio, Symbol('tags')), 'ObjectExpected', /^Expected an object, found Symbol$/],
    [() => addon.writeTagsToBuffer(audio, { image: {} }), 'InvalidArg', /^Missing field `data` on ApiAudioTags\.image$/],
    [() => addon.writeTagsToBuffer(audio, { image: { data: 'x' } }), 'InvalidArg', /^Failed to create reference from Buffer on ApiImage\.data on ApiAudioTags\.image$/],
    [() => addon.writeTagsToBuffer(audio, { image: { data: png, mimeType: 1 } }), 'StringExpected', / on ApiImage\.mimeType on ApiAudioTags\.image$/],
    // Fields are read in order: the bad title is reported, the bad year never read.
    [() => addon.writeTagsToBuffer(audio, { title: 1, year: 'x' }), 'StringExpected', /on ApiAudioTags\.title$/],
  ];
  for (const [call, code, message] of cases) {
    const error = thrown(call);
    assert.ok(error instanceof Error && !(error instanceof TypeError), String(call));
    assert.equal(error.code, code, String(call));
    assert.match(error.message, message, String(call));
    assert.equal(error.cause, undefined);
  }
});

test('numbers within range are taken, fractions truncated; unknown keys and absent records pass', async () => {
  const cases = [
    // A year of 0 is no year; -0.5 truncates to it.
    [{ year: 0 }, {}],
    [{ year: -0.5 }, {}],
    [{ year: 2023.9 }, { year: 2023 }],
    [{ track: { no: 2 ** 32 - 1 } }, { track: { no: 2 ** 32 - 1 } }],
    [{ track: { no: 3.5, of: 12 }, disc: { no: 1 } }, { track: { no: 3, of: 12 }, disc: { no: 1 } }],
    [{ title: 'T', rating: 5, track: { no: 2, side: 'A' } }, { title: 'T', track: { no: 2 } }],
    [{ title: 'T', track: undefined, image: undefined }, { title: 'T' }],
  ];
  for (const [tags, expected] of cases) {
    const record = await addon.readTagsFromBuffer(await addon.writeTagsToBuffer(mp3Frames(), tags));
    assert.deepEqual(record, { artists: [], albumArtists: [], ...expected }, JSON.stringify(tags));
  }
  // null where a record belongs, and no tags at all, raise the host's own TypeError.
  for (const tags of [{ track: null }, { image: null }, null, undefined])
    assert.ok(thrown(() => addon.writeTagsToBuffer(mp3Frames(), tags)) instanceof TypeError, String(tags && Object.keys(tags)));
});

test('an exception raised while reading the arguments is thrown unchanged', () => {
  const audio = mp3Frames();
  const boom = new Error('boom');
  const tags = {
    get title() {
      throw boom;
    },
  };
  assert.equal(thrown(() => addon.writeTagsToBuffer(audio, tags)), boom);
  assert.equal(thrown(() => addon.readTags({ toJSON() { throw boom; } })), boom);
  const error = thrown(() => addon.readTags({ toJSON() { throw 'plain'; } }));
  assert.ok(error instanceof Error);
  assert.equal(error.message, 'plain');
  assert.ok(thrown(() => addon.writeTags('/x')) instanceof TypeError); // reading a property of undefined
});

test('operation failures reject with GenericFailure and the operation text', async () => {
  const missing = '/nonexistent/melotag-missing.mp3';
  const cases = [
    [() => addon.readTags(missing), /^Failed to open file: No such file or directory \(os error 2\)$/],
    [() => addon.readTags('a\0b'), /^Failed to open file: file name contained an unexpected NUL byte$/],
    [() => addon.readTagsFromBuffer(Buffer.alloc(0)), /^Failed to read audio file$/],
    [() => addon.readTagsFromBuffer(Buffer.from('not audio at all')), /^Failed to read audio file$/],
    // An ID3v2 tag that runs past the end of the data: detection cannot read what follows it.
    [() => addon.readTagsFromBuffer(Buffer.from('ID3\x04\x00\x00\x00\x00\x01\x00ab')), /^Failed to guess file type$/],
    // A tag followed by two bytes of no stream: detection finds no audio.
    [() => addon.readTagsFromBuffer(Buffer.from('ID3\x04\x00\x00\x00\x00\x00\x00ab')), /^Failed to read audio file$/],
    [() => addon.clearTagsToBuffer(Buffer.from('plain text')), /^Failed to read audio file$/],
    [() => addon.writeCoverImageToBuffer(Buffer.from('plain text'), png), /^Failed to write cover image to buffer: Failed to read audio file$/],
    [() => addon.readCoverImageFromFile(missing), /^Failed to read file: No such file or directory \(os error 2\)$/],
    [() => addon.readCoverImageFromFile('a\0b'), /^Failed to read file: file name contained an unexpected NUL byte$/],
    [() => addon.writeCoverImageToFile(missing, png), /^Failed to read file: No such file or directory \(os error 2\)$/],
  ];
  for (const [start, message] of cases) {
    await assert.rejects(start(), (error) => {
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, message);
      assert.deepEqual(Object.keys(error), ['code']);
      return true;
    });
  }
});

test('result kinds: undefined, null, and new Buffers; the input Buffer is never changed', async () => {
  const audio = mp3Frames();
  const before = sha256(audio);
  const file = tmpFile(audio, 'plain.mp3');
  assert.deepEqual(await addon.readTagsFromBuffer(audio), {});
  assert.equal(await addon.readCoverImageFromBuffer(audio), null);
  assert.equal(await addon.readCoverImageFromFile(file), null);
  assert.equal(await addon.clearTags(file, 'extra', 'arguments'), undefined);
  assert.equal(await addon.writeTags(file, {}), undefined);
  const written = await addon.writeTagsToBuffer(audio, { title: 'T' });
  assert.ok(Buffer.isBuffer(written) && written !== audio);
  assert.equal(sha256(audio), before);
  const covered = await addon.writeCoverImageToBuffer(audio, png);
  assert.deepEqual(await addon.readCoverImageFromBuffer(covered), png);
  assert.equal(sha256(audio), before);
});

test('a read record has own properties in declaration order, and a position only the parts it has', async () => {
  const { description, ...image } = fullRecord.image;
  const audio = await addon.writeTagsToBuffer(mp3Frames(), { ...fullRecord, disc: { no: 2 }, image });
  const record = await addon.readTagsFromBuffer(audio);
  assert.deepEqual(Object.keys(record), Object.keys(fullRecord));
  assert.deepEqual(Object.keys(record.track), ['no', 'of']);
  assert.deepEqual(Object.keys(record.disc), ['no']);
  assert.deepEqual(Object.keys(record.image), ['data', 'mimeType']);
  assert.equal(Object.getPrototypeOf(record), Object.prototype);
  // Lists are always read (empty when the tag has none); other absent fields get no property.
  const sparse = await addon.readTagsFromBuffer(await addon.writeTagsToBuffer(mp3Frames(), { album: 'A', comment: 'C' }));
  assert.deepEqual(Object.keys(sparse), ['artists', 'album', 'albumArtists', 'comment']);
});

test('lists of any length read back whole, beside each other', async () => {
  const names = (n, prefix) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
  for (const [artists, albumArtists] of [[0, 1], [1, 0], [3, 2], [48, 0], [40, 9], [0, 60], [70, 70]]) {
    const tags = { title: 'T' };
    if (artists) tags.artists = names(artists, 'a');
    if (albumArtists) tags.albumArtists = names(albumArtists, 'b');
    const record = await addon.readTagsFromBuffer(await addon.writeTagsToBuffer(mp3Frames(), tags));
    assert.deepEqual(record, { title: 'T', artists: tags.artists || [], albumArtists: tags.albumArtists || [] },
      `${artists} and ${albumArtists} names`);
  }
});

test('calls started together settle independently, each once', async () => {
  const audio = mp3Frames();
  const calls = [];
  for (let i = 0; i < 200; i++) {
    calls.push(addon.writeTagsToBuffer(audio, { title: `title ${i}` }).then((b) => addon.readTagsFromBuffer(b)));
    calls.push(addon.readTagsFromBuffer(Buffer.from('junk')).then(() => 'resolved', (e) => e.message));
  }
  const results = await Promise.all(calls);
  for (let i = 0; i < 200; i++) {
    assert.equal(results[2 * i].title, `title ${i}`);
    assert.equal(results[2 * i + 1], 'Failed to read audio file');
  }
});

test('calls settle however they are spaced, with workers watching the queue or asleep', () => {
  // Bursts, awaited calls and calls after gaps around the time a worker watches an
  // empty queue before it sleeps; MELOTAG_THREADS=1 has no watcher, 8 has up to four.
  const entry = JSON.stringify(path.join(__dirname, '..'));
  const script = `
    const m = require(${entry});
    const audio = Buffer.alloc(64);
    const pause = (us) => { const end = process.hrtime.bigint() + BigInt(us * 1000); while (process.hrtime.bigint() < end); };
    (async () => {
      let settled = 0;
      const one = () => m.readTagsFromBuffer(audio).catch(() => settled++);
      for (let round = 0; round < 20; round++) {
        await Promise.all(Array.from({ length: 50 }, one));
        for (const gap of [0, 10, 30, 45, 55, 80, 200, 1000]) {
          pause(gap);
          await one();
        }
        await new Promise((r) => setTimeout(r, round % 3));
      }
      console.log(settled);
    })();
  `;
  for (const threads of ['1', '8']) {
    const run = spawnSync(process.execPath, ['-e', script], {
      encoding: 'utf8', timeout: 60000, env: { ...process.env, MELOTAG_THREADS: threads },
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.trim(), String(20 * 58), `MELOTAG_THREADS=${threads}`);
  }
});

test('a process waits for a call in flight, and an idle one exits', () => {
  const entry = JSON.stringify(path.join(__dirname, '..'));
  const waiting = spawnSync(
    process.execPath,
    ['-e', `require(${entry}).readTagsFromBuffer(Buffer.alloc(0)).catch(e => console.log(e.message))`],
    { encoding: 'utf8', timeout: 30000 },
  );
  assert.equal(waiting.status, 0);
  assert.equal(waiting.stdout.trim(), 'Failed to read audio file');
  const idle = spawnSync(process.execPath, ['-e', `require(${entry})`], { timeout: 30000 });
  assert.equal(idle.status, 0);
});

test('worker threads load the module beside the main thread and may end with calls in flight', () => {
  const entry = JSON.stringify(path.join(__dirname, '..'));
  const script = `
    const { Worker } = require('node:worker_threads');
    const main = require(${entry});
    const body = 'const m = require(' + JSON.stringify(${entry}) + ');' +
      'const { parentPort } = require("node:worker_threads");' +
      'for (let i = 0; i < 50; i++) m.readTagsFromBuffer(Buffer.alloc(1000)).catch(() => {});' +
      'm.readTagsFromBuffer(Buffer.alloc(0)).catch(e => parentPort.postMessage(e.message));';
    let done = 0;
    for (let i = 0; i < 4; i++) {
      const w = new Worker(body, { eval: true });
      w.once('message', (m) => { if (m !== 'Failed to read audio file') process.exit(3); w.terminate(); done++; });
    }
    const lone = new Worker(body, { eval: true });
    lone.once('message', () => lone.terminate());
    main.readTagsFromBuffer(Buffer.alloc(0)).catch(() => {});
    process.on('exit', () => console.log(done)); // the process ends once every worker has been terminated
  `;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '4');
  const workerOnly = spawnSync(
    process.execPath,
    [
      '-e',
      `const { Worker } = require('node:worker_threads');
       const w = new Worker('const m = require(' + ${JSON.stringify(entry)} + '); for (let i = 0; i < 100; i++) m.readTagsFromBuffer(Buffer.alloc(4096)).catch(() => {});', { eval: true });
       w.on('exit', () => setTimeout(() => console.log('ended'), 200));`,
    ],
    { encoding: 'utf8', timeout: 60000 },
  );
  assert.equal(workerOnly.status, 0, workerOnly.stderr);
  assert.equal(workerOnly.stdout.trim(), 'ended');
});

test('a file that can be read but not written is refused untouched', () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-readonly-'));
  const file = path.join(dir, 'locked.mp3');
  fs.writeFileSync(file, mp3Frames());
  fs.chmodSync(file, 0o444);
  fs.chmodSync(dir, 0o755);
  const before = sha256(fs.readFileSync(file));
  // A copy of the add-on the unprivileged user can surely read, wherever the checkout is.
  const addonCopy = path.join(dir, 'melotag.node');
  fs.copyFileSync(require.resolve('../build/Release/melotag.node'), addonCopy);
  fs.chmodSync(addonCopy, 0o755);
  const script = `
    const m = require(${JSON.stringify(addonCopy)});
    const f = ${JSON.stringify(file)};
    const png = Buffer.from(${JSON.stringify(png.toString('hex'))}, 'hex');
    Promise.allSettled([m.writeTags(f, { title: 'x' }), m.clearTags(f), m.writeCoverImageToFile(f, png), m.readTags(f)])
      .then((r) => console.log(JSON.stringify(r.map((x) => x.status === 'rejected' ? x.reason.message : 'ok'))));`;
  // Root may write anything: the check runs as an unprivileged user then.
  const asUser = process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : {};
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000, ...asUser });
  assert.equal(run.status, 0, run.stderr);
  const [write, clear, cover, read] = JSON.parse(run.stdout);
  assert.equal(write, 'Failed to open file: Permission denied (os error 13)');
  assert.equal(clear, 'Failed to open file: Permission denied (os error 13)');
  assert.equal(cover, 'Failed to write file: Permission denied (os error 13)');
  assert.equal(read, 'ok');
  assert.equal(sha256(fs.readFileSync(file)), before);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['locked.mp3', 'melotag.node']);
  fs.rmSync(dir, { recursive: true, force: true });
});
