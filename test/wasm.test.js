'use strict';
// The WebAssembly build beside the native add-on: `melotag/wasm` gives the native records
// and bytes on files of every container; it initialises from each kind of source; an
// input it cannot hold is refused and a trap costs only the call that met it; the Node
// loader falls back to it. (The whole node suite also runs against it: MELOTAG_BACKEND=wasm.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { pathToFileURL } = require('node:url');
const { Readable } = require('node:stream');
const { addon, readFixture, tmpCopy, sha256, png } = require('./helpers');
const { needsWasm } = require('./helpers/package');
const { wasmBuild } = require('../loader');

const skip = needsWasm();
const root = path.join(__dirname, '..');
const face = () => import(pathToFileURL(path.join(root, 'wasm/index.mjs')));
const instanceModule = () => import(pathToFileURL(path.join(root, 'wasm/instance.mjs')));

// One file of each container, tagged where the fixtures have one.
const files = ['mpeg/full.mp3', 'mpeg/tagged.aac', 'vorbis/plain.flac', 'vorbis/plain.ogg', 'vorbis/plain.opus',
  'mp4/tagged.m4a', 'ape/tagged.ape', 'ape/tagged.mpc', 'ape/tagged.wv', 'iff/id3.wav', 'iff/id3.aiff', 'dsd/tagged.dsf',
  'dsd/tagged.dff', 'asf/tagged.wma', 'matroska/tagged.mka'].filter((name) => fs.existsSync(path.join(__dirname, 'fixtures', name)));

// Results with the native Buffers as plain bytes, to compare with the build's Uint8Arrays.
function plain(value) {
  if (Buffer.isBuffer(value)) return new Uint8Array(value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object' && !(value instanceof Uint8Array))
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  return value;
}

test('melotag/wasm gives the native records, bytes and errors on a file of every container', { skip }, async () => {
  const wasm = await face();
  const record = { title: 'Wasm', artists: ['A', 'B'], year: 2001, track: { no: 2, of: 9 }, image: { data: png, mimeType: 'image/png' } };
  const changes = { fields: { composers: ['C'], bpm: 120 } };
  assert.ok(files.length >= 12, files.join());
  for (const name of files) {
    const bytes = readFixture(name);
    const settle = (promise) => promise.then(plain, (error) => ({ code: error.code, message: error.message }));
    const calls = [
      (m) => m.readTagsFromBuffer(bytes),
      (m) => m.readMetadataFromBuffer(bytes),
      (m) => m.readMetadataFromBuffer(bytes, { full: false }),
      (m) => m.readCoverImageFromBuffer(bytes),
      (m) => m.writeTagsToBuffer(bytes, record).then((out) => m.readMetadataFromBuffer(out).then((read) => [sha256(out), read])),
      (m) => m.clearTagsToBuffer(bytes).then(sha256),
      (m) => m.writeCoverImageToBuffer(bytes, png).then(sha256),
      (m) => m.writeMetadataToBuffer(bytes, changes).then(sha256),
    ];
    for (const call of calls) assert.deepEqual(await settle(call(wasm)), await settle(call(addon)), `${name}: ${call}`);
  }
  const result = await wasm.writeTagsToBuffer(readFixture(files[0]), { title: 'T' });
  assert.equal(Object.getPrototypeOf(result), Uint8Array.prototype);
  // Argument errors are thrown at once, with the native code and text.
  for (const call of [(m) => m.readTagsFromBuffer('x'), (m) => m.writeTagsToBuffer(result, { year: -5 }), (m) => m.readMetadataFromBuffer(result, { full: 1 })]) {
    const caught = (m) => {
      try {
        call(m);
      } catch (error) {
        return { code: error.code, message: error.message };
      }
      return 'no throw';
    };
    assert.deepEqual(caught(wasm), caught(addon), String(call));
  }
});

test('melotag/wasm reads sources and streams as the add-on does: the same reads, in order, records and errors', { skip }, async () => {
  const wasm = await face();
  // Each read asked, and what it gave: the build runs its parse again after each read, and
  // must still ask the source for exactly what the add-on asks.
  const recording = (bytes, asked) => ({
    size: bytes.length,
    read: async (offset, length) => {
      asked.push([offset, length]);
      return bytes.subarray(offset, offset + length);
    },
  });
  const settle = (promise) => promise.then(plain, (error) => ({ code: error.code, message: error.message }));
  for (const name of files) {
    const bytes = readFixture(name);
    for (const options of [undefined, { minRead: 512 }, { minRead: 512, maxBytes: 2048 }]) {
      const outcomes = [];
      for (const m of [wasm, addon]) {
        const asked = [];
        const tags = await settle(m.readTagsFromSource(recording(bytes, asked), options));
        const record = await settle(m.readMetadataFromSource(recording(bytes, asked), options && { ...options, full: false }));
        // A web stream of known size: read forward, and refused where the parse goes back.
        const web = await settle(m.readMetadataFromStream(new Blob([bytes]).stream(), { size: bytes.length }));
        // A Node Readable of unknown size: read whole to learn it.
        const readable = await settle(m.readMetadataFromStream(Readable.from([bytes.subarray(0, 1000), bytes.subarray(1000)])));
        outcomes.push({ tags, record, web, readable, asked });
      }
      assert.deepEqual(outcomes[0], outcomes[1], `${name} ${JSON.stringify(options)}`);
    }
  }
  // An abort while a read is pending rejects with the reason; an argument error throws.
  const controller = new AbortController();
  const pending = wasm.readTagsFromSource({ size: 1e6, read: () => new Promise(() => {}) }, { signal: controller.signal });
  await new Promise((resolve) => setImmediate(resolve));
  controller.abort('stopped');
  await assert.rejects(pending, (reason) => reason === 'stopped');
  assert.throws(() => wasm.readMetadataFromStream('song.mp3'), { code: 'ObjectExpected' });
  // Where no code may be compiled at run time (edge workers, a strict Content Security
  // Policy), a stream is still read: its reader comes compiled with the module.
  const script = `import * as m from ${JSON.stringify(pathToFileURL(path.join(root, 'wasm/index.mjs')).href)};
    const bytes = new Uint8Array(${JSON.stringify([...readFixture('mpeg/full.mp3')])});
    const record = await m.readMetadataFromStream(new Blob([bytes]).stream(), { size: bytes.length });
    console.log(JSON.stringify(record.tags));`;
  const output = execFileSync(process.execPath, ['--disallow-code-generation-from-strings', '--input-type=module', '-e', script], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(output), JSON.parse(JSON.stringify(plain((await addon.readMetadataFromBuffer(readFixture('mpeg/full.mp3'))).tags))));
});

test('init takes the file as bytes, a Response, a URL or a compiled module', { skip }, async () => {
  const bytes = fs.readFileSync(wasmBuild);
  const audio = fs.readFileSync(path.join(root, 'samples/sample.mp3'));
  const { title } = await addon.readTagsFromBuffer(audio);
  const sources = {
    bytes: () => new Uint8Array(bytes),
    response: () => new Response(bytes, { headers: { 'content-type': 'application/wasm' } }),
    'response of another type': () => new Response(bytes),
    'file URL': () => pathToFileURL(wasmBuild),
    module: () => new WebAssembly.Module(bytes),
  };
  for (const [kind, source] of Object.entries(sources)) {
    // A fresh copy of the face for each, as a new page would load it.
    const fresh = await import(`${pathToFileURL(path.join(root, 'wasm/index.mjs'))}?${encodeURIComponent(kind)}`);
    await fresh.init(source());
    assert.equal((await fresh.readTagsFromBuffer(audio)).title, title, kind);
  }
  // Without init, the first call loads melotag.wasm beside the module.
  const lazy = await import(`${pathToFileURL(path.join(root, 'wasm/index.mjs'))}?lazy`);
  assert.equal((await lazy.readTagsFromBuffer(audio)).title, title);
  const wrong = await import(`${pathToFileURL(path.join(root, 'wasm/index.mjs'))}?wrong`);
  await assert.rejects(wrong.init(42), TypeError);
});

test('an input larger than the build holds is refused, memory running out costs only its call', { skip }, async () => {
  const { createRunner, largestInput } = await instanceModule();
  const bytes = fs.readFileSync(wasmBuild);
  const audio = readFixture('mpeg/full.mp3');
  const { title } = await addon.readTagsFromBuffer(audio);

  const runner = createRunner({ maximumMemory: 64 << 20 });
  runner.use(new WebAssembly.Module(bytes));
  // Never copied: the length alone refuses it, after the other arguments are checked.
  // (Reads take their bytes where they are, in slices, and have no such limit.)
  const huge = new Uint8Array(largestInput + 1);
  await assert.rejects(runner.call('clearTagsToBuffer', [huge]), {
    code: 'GenericFailure',
    message: `Failed to read audio file: ${largestInput + 1} bytes is more than the WebAssembly build holds (${largestInput})`,
  });
  assert.throws(() => runner.call('writeTagsToBuffer', [huge, { year: -5 }]), { code: 'NumberExpected' });

  // A cover larger than the instance's memory: the allocation fails, the call ends with
  // the native text for memory running out, and the next call gets a fresh instance.
  const cover = Buffer.concat([png, Buffer.alloc(80 << 20)]);
  for (let round = 0; round < 2; round++) {
    await assert.rejects(runner.call('writeCoverImageToBuffer', [audio, cover]), {
      code: 'GenericFailure',
      message: 'Failed to write cover image to buffer: out of memory',
    });
    assert.equal((await runner.call('readTagsFromBuffer', [audio])).title, title);
  }
  // So does a source read that cannot be held, between the runs of a source call; another
  // source call waiting for a read then runs no more on the instance dropped.
  let release;
  const held = runner.call('readTagsFromSource', [{
    size: audio.length,
    read: (offset, length) => new Promise((resolve) => (release = () => resolve(audio.subarray(offset, offset + length)))),
  }]);
  while (!release) await new Promise((resolve) => setImmediate(resolve));
  const wide = { size: 100 << 20, read: async (offset, length) => new Uint8Array(Math.min(length, (100 << 20) - offset)) };
  await assert.rejects(runner.call('readTagsFromSource', [wide, { minRead: 80 << 20 }]), {
    code: 'GenericFailure',
    message: 'Failed to read audio file: out of memory',
  });
  release();
  await assert.rejects(held, { code: 'GenericFailure', message: /^Failed in the WebAssembly build, whose instance was reset: / });
  assert.equal((await runner.call('readTagsFromBuffer', [audio])).title, title);
});

test('MELOTAG_BACKEND picks the build; the fallback changes files as the native add-on does', { skip }, async () => {
  const script = "const m = require('.'); console.log(m.backend, Object.keys(m).length)";
  const run = (env) => execFileSync(process.execPath, ['-e', script], { cwd: root, env: { ...process.env, ...env }, encoding: 'utf8' }).trim();
  const count = Object.keys(addon).length;
  assert.equal(run({ MELOTAG_BACKEND: 'wasm' }), `wasm ${count}`);
  assert.equal(run({ MELOTAG_BACKEND: 'native' }), `native ${count}`);
  assert.throws(() => run({ MELOTAG_BACKEND: 'js' }), /MELOTAG_BACKEND is "js"; it takes "native" or "wasm"/);

  // The same calls on two copies: the fallback's files end as the native add-on's.
  const fallback = require('../wasm/node-fallback').load();
  for (const name of files.slice(0, 6)) {
    const native = tmpCopy(name);
    const wasm = tmpCopy(name);
    for (const m of [[addon, native], [fallback, wasm]]) {
      const [melotag, file] = m;
      await melotag.writeTags(file, { title: 'Through the file system', image: { data: png } });
      await melotag.writeMetadata(file, { fields: { composers: ['C'] } });
    }
    assert.equal(sha256(fs.readFileSync(wasm)), sha256(fs.readFileSync(native)), name);
    assert.deepEqual(await fallback.readMetadata(wasm), await addon.readMetadata(native), name);
    await fallback.clearTags(wasm);
    await addon.clearTags(native);
    assert.equal(sha256(fs.readFileSync(wasm)), sha256(fs.readFileSync(native)), name);
  }
});

test('the fallback\'s recoverFile: nothing to recover from its own changes, and a journal the add-on left named, not applied', { skip }, async () => {
  const fallback = require('../wasm/node-fallback').load();
  const settle = (promise) => promise.then((value) => value, (error) => ({ code: error.code, message: error.message }));
  const file = tmpCopy('mpeg/full.mp3');
  for (const name of [file, `${file}.missing`, path.dirname(file)])
    assert.deepEqual(await settle(fallback.recoverFile(name)), await settle(addon.recoverFile(name)), name);
  assert.throws(() => fallback.recoverFile(5), { code: 'StringExpected' });
  // A journal where the add-on keeps one (here a torn one, which the add-on then removes).
  const journal = path.join(path.dirname(file), `.${path.basename(file)}.melotag-journal`);
  fs.writeFileSync(journal, 'torn');
  await assert.rejects(fallback.recoverFile(file), {
    code: 'GenericFailure',
    message: `Failed to open file: ${journal} holds the journal of an unfinished change, which only the native add-on applies`,
  });
  assert.equal(await addon.recoverFile(file), false);
  assert.ok(!fs.existsSync(journal), 'the add-on looks in the same place');
});

test('the export map gives the browser, Deno, Bun and worker conditions the WebAssembly build, and the build itself as a subpath', () => {
  const resolve = (conditions) => execFileSync(process.execPath, [...conditions.map((c) => `--conditions=${c}`), '--input-type=module', '-e',
    "console.log(import.meta.resolve('melotag'), import.meta.resolve('melotag/wasm'))"], { cwd: root, encoding: 'utf8' }).trim();
  const wasm = pathToFileURL(path.join(root, 'wasm/index.mjs')).href;
  for (const condition of ['browser', 'deno', 'bun', 'worker', 'workerd']) assert.equal(resolve([condition]), `${wasm} ${wasm}`, condition);
  assert.equal(resolve([]), `${pathToFileURL(path.join(root, 'index.mjs')).href} ${wasm}`);
  // Edge workers import the build itself as a module.
  const build = execFileSync(process.execPath, ['--input-type=module', '-e', "console.log(import.meta.resolve('melotag/wasm/melotag.wasm'))"], { cwd: root, encoding: 'utf8' }).trim();
  assert.equal(build, pathToFileURL(path.join(root, 'wasm/melotag.wasm')).href);
});

test('readMetadataFromBlob reads a Blob by slices: the Buffer record, a fraction of the bytes', { skip }, async () => {
  const wasm = await face();
  // Slices counted: a Blob whose slices report what they read.
  let read = 0;
  class CountingBlob extends Blob {
    slice(start, end) {
      read += Math.min(end, this.size) - start;
      return super.slice(start, end);
    }
  }
  const padding = Buffer.alloc(8 << 20);
  for (const name of files) {
    const bytes = readFixture(name);
    for (const options of [undefined, { full: false }, { pictures: false }]) {
      read = 0;
      assert.deepEqual(await wasm.readMetadataFromBlob(new CountingBlob([bytes]), options), await wasm.readMetadataFromBuffer(bytes, options), `${name} ${JSON.stringify(options)}`);
      assert.ok(read <= bytes.length, name);
    }
  }
  // A FLAC file with 8 MB more audio after its metadata is read in a few slices near its ends.
  const big = Buffer.concat([readFixture('vorbis/plain.flac'), padding]);
  read = 0;
  assert.deepEqual(await wasm.readMetadataFromBlob(new CountingBlob([big])), await wasm.readMetadataFromBuffer(big));
  assert.ok(read < 1 << 20, `read ${read} of ${big.length} bytes`);
  const mp3 = readFixture('mpeg/full.mp3');
  // The Buffer form's failures and argument errors.
  const junk = Buffer.from('not audio');
  const failure = await wasm.readMetadataFromBuffer(junk).catch((error) => error);
  await assert.rejects(wasm.readMetadataFromBlob(new Blob([junk])), { code: failure.code, message: failure.message });
  assert.throws(() => wasm.readMetadataFromBlob(mp3), { code: 'InvalidArg', message: 'Expected a Blob, found Object' });
  assert.throws(() => wasm.readMetadataFromBlob(new Blob([mp3]), { full: 1 }), { code: 'BooleanExpected' });
});
