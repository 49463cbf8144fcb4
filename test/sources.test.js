'use strict';
// Reading from a caller's byte source ({ size, read }): what a read of a 200 MB file costs
// in each container, counted; a file behind HTTP with and without Range support; aborts,
// failing reads, sizes that lie; source calls that wait on JavaScript while path reads go
// on; and Blobs, Node Readables and web ReadableStreams of the same files.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { Readable } = require('node:stream');
const { addon, fixture, readFixture, needs } = require('./helpers');
const { eachBigFile } = require('./helpers/big-files');

// The sanitizer's allocator holds freed memory, so resident memory says nothing under it.
const underAsan = () => /libasan/.test(fs.readFileSync('/proc/self/maps', 'utf8'));
const memoryBound = (bytes) => (underAsan() ? Infinity : bytes);

// A source over a file that counts the reads made of it and the bytes they gave.
function countingSource(file) {
  const fd = fs.openSync(file, 'r');
  const size = fs.fstatSync(fd).size;
  const counts = { reads: 0, bytes: 0 };
  const source = {
    size,
    async read(offset, length) {
      counts.reads += 1;
      const bytes = Buffer.alloc(Math.max(0, Math.min(length, size - offset)));
      fs.readSync(fd, bytes, 0, bytes.length, offset);
      counts.bytes += bytes.length;
      return bytes;
    },
  };
  return { source, counts, close: () => fs.closeSync(fd) };
}

// A source over bytes in memory, with a `size` that may lie.
function memorySource(bytes, size = bytes.length) {
  return { size, read: async (offset, length) => bytes.subarray(offset, offset + length) };
}

function readAt(fd, offset, length) {
  const bytes = Buffer.alloc(length);
  fs.readSync(fd, bytes, 0, length, offset);
  return bytes;
}

// Where the tags of each big file are, found from its own headers: the budgets count them.
const tagBytes = {
  mp3(fd, size) {
    const head = readAt(fd, 0, 10);
    const id3v2 = 10 + ((head[6] << 21) | (head[7] << 14) | (head[8] << 7) | head[9]);
    return id3v2 + (readAt(fd, size - 128, 3).toString('latin1') === 'TAG' ? 128 : 0);
  },
  // Every metadata block but STREAMINFO, and one frame: the last, which tells a file cut
  // short from a whole one, is read at the end.
  flac(fd) {
    let total = 0;
    for (let at = 4, last = false; !last;) {
      const header = readAt(fd, at, 4);
      last = (header[0] & 0x80) !== 0;
      const length = header.readUIntBE(1, 3);
      if ((header[0] & 0x7f) !== 0) total += 4 + length;
      else total += readAt(fd, at + 4 + 7, 3).readUIntBE(0, 3) + 64;
      at += 4 + length;
    }
    return total;
  },
  wav(fd, size) {
    let total = 0;
    for (let at = 12; at + 8 <= size;) {
      const header = readAt(fd, at, 8);
      const length = header.readUInt32LE(4);
      if (['LIST', 'id3 ', 'ID3 '].includes(header.toString('latin1', 0, 4))) total += 8 + length;
      at += 8 + length + (length & 1);
    }
    return total;
  },
  m4a(fd, size) {
    for (let at = 0; at + 8 <= size;) {
      const header = readAt(fd, at, 16);
      let length = header.readUInt32BE(0);
      if (length === 1) length = Number(header.readBigUInt64BE(8));
      if (header.toString('latin1', 4, 8) === 'moov') return length;
      at += length;
    }
    return 0;
  },
};

// The budgets: what reading each container's tags and properties may fetch.
const kib = 1024;
const budgets = [
  { ext: 'mp3', bytes: (tags) => 64 * kib + tags, reads: 3 },
  { ext: 'flac', bytes: (tags) => 64 * kib + tags, reads: 3 },
  { ext: 'wav', bytes: (tags) => 64 * kib + tags, reads: 3 },
  { ext: 'ogg', bytes: () => 256 * kib },
  { ext: 'm4a', bytes: (moov) => moov + 64 * kib },
  { ext: 'mka', bytes: () => 1024 * kib, reads: 8 },
];

// The WebAssembly build asks a source for exactly the add-on's reads (wasm.test.js compares
// them read for read); making and reading 1.2 GB of files a second time would only double
// what this table costs CI.
const bigFiles = addon.backend === 'wasm' ? { skip: 'read for read as the add-on (wasm.test.js)' } : needs('ffmpeg');

test('a 200 MB file of each container is read through a source within its budget, as from its path', bigFiles, async (t) => {
  await eachBigFile(async (ext, file) => {
    const budget = budgets.find((row) => row.ext === ext);
    await t.test(`${ext} through a counting source`, async () => {
      const fd = fs.openSync(file, 'r');
      const measured = tagBytes[ext]?.(fd, fs.fstatSync(fd).size) ?? 0;
      fs.closeSync(fd);
      const { source, counts, close } = countingSource(file);
      try {
        assert.deepEqual(await addon.readMetadataFromSource(source), await addon.readMetadata(file));
        assert.ok(counts.bytes <= budget.bytes(measured), `${counts.bytes} bytes read, over ${budget.bytes(measured)}`);
        if (budget.reads) assert.ok(counts.reads <= budget.reads, `${counts.reads} reads`);
        counts.reads = 0;
        assert.deepEqual(await addon.readTagsFromSource(source), await addon.readTags(file));
        assert.ok(counts.reads <= (budget.reads ?? 8));
      } finally {
        close();
      }
    });
    if (ext === 'mp3') await t.test('mp3 behind HTTP, read by the README', () => readmeOverHttp(file));
    await t.test(`${ext} as a Blob, a Node Readable and a web ReadableStream, in bounded memory`, () => readAsStreams(file));
  });
});

// A Blob, a Node Readable and a web ReadableStream of `file` read as its path does.
async function readAsStreams(file) {
  const expected = await addon.readMetadata(file);
  const size = fs.statSync(file).size;
  assert.deepEqual(await addon.readMetadataFromStream(await fs.openAsBlob(file)), expected, 'Blob');
  // Given its size, a stream is read up to the last region the tags need, skipping the rest.
  const readable = fs.createReadStream(file);
  const { result, growth } = await rssGrowth(() => addon.readMetadataFromStream(readable, { size }));
  assert.deepEqual(result, expected, 'Readable');
  assert.ok(growth() < memoryBound(64 * 1024 * 1024), `resident memory grew by ${growth()} bytes`);
  await new Promise((resolve) => setImmediate(resolve));
  assert.ok(readable.destroyed, 'the Readable is released');
  // Without it, the whole stream is read to learn it, keeping its first and last 8 MiB (and
  // what the collector has not yet taken of the rest: far from the 200 MB that passed).
  const web = (await fs.openAsBlob(file)).stream();
  const measured = await rssGrowth(() => addon.readMetadataFromStream(web));
  assert.deepEqual(measured.result, expected, 'ReadableStream');
  assert.ok(measured.growth() < memoryBound(96 * 1024 * 1024), `resident memory grew by ${measured.growth()} bytes`);
}

// Serves `file`, counting requests and the body bytes sent; `ranges` false answers every
// request with the whole file, as a server without Range support does.
async function fileServer(file, ranges) {
  const size = fs.statSync(file).size;
  const served = { requests: 0, bytes: 0 };
  const server = http.createServer((request, response) => {
    served.requests += 1;
    const match = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range ?? '');
    let start = 0;
    let end = size - 1;
    if (ranges && match) {
      start = Number(match[1]);
      end = Math.min(Number(match[2]), size - 1);
      response.writeHead(206, { 'content-range': `bytes ${start}-${end}/${size}`, 'content-length': end - start + 1 });
    } else {
      response.writeHead(200, { 'content-length': size });
    }
    if (request.method === 'HEAD') return response.end();
    const body = fs.createReadStream(file, { start, end });
    body.on('data', (chunk) => {
      served.bytes += chunk.length;
    });
    body.pipe(response);
    response.on('close', () => body.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/big`;
  return { url, served, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The README's remote source, run as written from a folder where `melotag` is this package.
async function runReadmeExample(url) {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## Reading from anywhere'));
  const code = /```js\n([\s\S]*?)```/.exec(section)[1];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-remote-'));
  try {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(path.join(__dirname, '..'), path.join(dir, 'node_modules', 'melotag'));
    fs.writeFileSync(path.join(dir, 'remote.js'), code);
    const env = { ...process.env };
    if (env.MELOTAG_ADDON) env.MELOTAG_ADDON = path.resolve(env.MELOTAG_ADDON);
    return await new Promise((resolve) => {
      execFile(process.execPath, ['remote.js', url], { cwd: dir, env, encoding: 'utf8' }, (error, stdout, stderr) =>
        resolve({ status: error ? error.code : 0, stdout: stdout.trim(), stderr: stderr.trim() }));
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The README example reads a file behind HTTP with a few Range requests, and refuses a
// server without Range support without downloading the file.
async function readmeOverHttp(mp3) {
  const size = fs.statSync(mp3).size;
  const { title } = await addon.readTags(mp3);
  const withRanges = await fileServer(mp3, true);
  try {
    assert.deepEqual(await runReadmeExample(withRanges.url), { status: 0, stdout: title, stderr: '' });
    assert.ok(withRanges.served.requests <= 3, `${withRanges.served.requests} requests, the HEAD one among them`);
    assert.ok(withRanges.served.bytes < 128 * kib, `${withRanges.served.bytes} bytes served`);
  } finally {
    await withRanges.close();
  }
  const without = await fileServer(mp3, false);
  try {
    assert.deepEqual(await runReadmeExample(without.url), {
      status: 1, stdout: '', stderr: `Failed to read source: ${without.url} answered 200 to a Range request`,
    });
    assert.ok(without.served.bytes < size / 4, `${without.served.bytes} of ${size} bytes served`);
  } finally {
    await without.close();
  }
}

test('reads are widened to minRead and kept for the call; maxBytes refuses a read that needs more', async () => {
  const bytes = readFixture('mpeg/full.mp3');
  const asked = [];
  const source = {
    size: bytes.length,
    async read(offset, length) {
      asked.push([offset, length]);
      return bytes.subarray(offset, offset + length);
    },
  };
  const whole = await addon.readMetadataFromBuffer(bytes);
  assert.deepEqual(await addon.readMetadataFromSource(source), whole);
  assert.deepEqual(asked, [[0, bytes.length + 1]], 'one read of the whole small file, and the byte after its end');
  asked.length = 0;
  assert.deepEqual(await addon.readMetadataFromSource(source, { minRead: 16 }), whole);
  assert.ok(asked.length > 3 && asked.every(([, length]) => length >= 16 || length === 129 || length === 161));
  // Every byte is asked for once at most.
  const ranges = asked.map(([offset, length]) => [offset, Math.min(offset + length, bytes.length)]).sort((a, b) => a[0] - b[0]);
  for (let i = 1; i < ranges.length; i += 1) assert.ok(ranges[i][0] >= ranges[i - 1][1], 'a byte asked for twice');
  await assert.rejects(addon.readTagsFromSource(source, { maxBytes: 100 }), {
    message: 'Failed to read source: more than 100 bytes needed',
  });
  assert.deepEqual(await addon.readTagsFromSource(source, { maxBytes: bytes.length }), await addon.readTagsFromBuffer(bytes));
});

test('a source that fails, gives no bytes or lies about its size is refused with what went wrong', async () => {
  const bytes = readFixture('mpeg/full.mp3');
  const cases = [
    [{ size: 1000, read: async () => { throw new Error('connection reset'); } }, 'Failed to read source: connection reset'],
    [{ size: 1000, read: () => { throw new TypeError('not today'); } }, 'Failed to read source: not today'],
    [{ size: 1000, read: () => Promise.reject('a plain string') }, 'Failed to read source: a plain string'],
    [{ size: 1000, read: async () => 'bytes' }, 'Failed to read source: read at 0 gave no Uint8Array'],
    [{ size: 1000, read: async () => new Uint16Array(4) }, 'Failed to read source: read at 0 gave no Uint8Array'],
    [memorySource(bytes, bytes.length + 5000), `Failed to read source: short read at ${bytes.length}`],
    [memorySource(bytes, bytes.length - 100), `Failed to read source: bytes go on past its size of ${bytes.length - 100}`],
    [{ size: 100000, read: async (offset, length) => new Uint8Array(length + 10) }, 'Failed to read source: 65546 bytes at 0, more than the 65536 asked'],
  ];
  for (const [source, message] of cases) {
    await assert.rejects(addon.readTagsFromSource(source), { code: 'GenericFailure', message });
    await assert.rejects(addon.readMetadataFromSource(source), { code: 'GenericFailure', message });
  }
  // An ArrayBuffer is taken as well as a Uint8Array.
  const arrayBuffers = { size: bytes.length, read: async (o, l) => bytes.buffer.slice(bytes.byteOffset + o, bytes.byteOffset + Math.min(o + l, bytes.length)) };
  assert.deepEqual(await addon.readTagsFromSource(arrayBuffers), await addon.readTagsFromBuffer(bytes));
});

test('an abort rejects with the signal\'s reason and stops the reads', async () => {
  const bytes = readFixture('mpeg/full.mp3');
  // Aborted mid-read: the read never settles, the call rejects at once.
  let reads = 0;
  const controller = new AbortController();
  const hanging = { size: 10_000_000, read: () => { reads += 1; return new Promise(() => {}); } };
  const pending = addon.readMetadataFromSource(hanging, { signal: controller.signal });
  while (reads === 0) await new Promise((resolve) => setImmediate(resolve));
  const reason = new Error('the user went away');
  controller.abort(reason);
  await assert.rejects(pending, (error) => error === reason);
  assert.equal(reads, 1);
  // Aborted between reads: the read that settles after the abort is the last one.
  const slow = new AbortController();
  let slowReads = 0;
  const source = {
    size: bytes.length,
    async read(offset, length) {
      slowReads += 1;
      slow.abort();
      return bytes.subarray(offset, offset + length);
    },
  };
  await assert.rejects(addon.readTagsFromSource(source, { signal: slow.signal, minRead: 16 }), { name: 'AbortError' });
  assert.equal(slowReads, 1);
  // Already aborted: no read at all.
  const counting = memorySource(bytes);
  let before = 0;
  const wrapped = { size: counting.size, read: (o, l) => { before += 1; return counting.read(o, l); } };
  await assert.rejects(addon.readTagsFromSource(wrapped, { signal: AbortSignal.abort('gone') }), (error) => error === 'gone');
  assert.equal(before, 0);
  // A signal that never fires changes nothing.
  assert.deepEqual(await addon.readTagsFromSource(memorySource(bytes), { signal: new AbortController().signal }),
    await addon.readTagsFromBuffer(bytes));
});

test('source arguments of the wrong shape throw at once', () => {
  const read = async () => new Uint8Array();
  const cases = [
    [[], 'ObjectExpected', 'Expected an object with size and read, found Undefined on source'],
    [['song.mp3'], 'ObjectExpected', 'Expected an object with size and read, found String on source'],
    [[{ read }], 'InvalidArg', 'Expected a whole number of bytes, found Undefined on source.size'],
    [[{ size: -1, read }], 'InvalidArg', 'Expected a whole number of bytes, found Number -1 on source.size'],
    [[{ size: 1.5, read }], 'InvalidArg', 'Expected a whole number of bytes, found Number 1.5 on source.size'],
    [[{ size: 10 }], 'FunctionExpected', 'Expected a function, found Undefined on source.read'],
    [[{ size: 10, read }, 5], 'ObjectExpected', 'Expected an object, found Number 5 on options'],
    [[{ size: 10, read }, { minRead: 0 }], 'InvalidArg', 'Expected a whole number of bytes, at least 1, found Number 0 on options.minRead'],
    [[{ size: 10, read }, { maxBytes: '1' }], 'InvalidArg', 'Expected a whole number of bytes, found String on options.maxBytes'],
    [[{ size: 10, read }, { signal: {} }], 'ObjectExpected', 'Expected an AbortSignal, found Object {} on options.signal'],
    [[{ size: 10, read }, { signal: true }], 'ObjectExpected', 'Expected an AbortSignal, found Boolean true on options.signal'],
  ];
  for (const name of ['readTagsFromSource', 'readMetadataFromSource']) {
    for (const [args, code, message] of cases) {
      assert.throws(() => addon[name](...args), { code, message }, `${name}(${JSON.stringify(args)})`);
    }
  }
  assert.throws(() => addon.readMetadataFromSource({ size: 10, read }, { pictures: 1 }), { code: 'BooleanExpected' });
  // Each function knows its own options, and says where another's belongs.
  assert.throws(() => addon.readTagsFromSource({ size: 10, read }, { minread: 1 }), {
    code: 'InvalidArg', message: 'Unknown key `minread` on options',
  });
  assert.throws(() => addon.readTagsFromSource({ size: 10, read }, { pictures: false }), {
    code: 'InvalidArg', message: 'Unknown key `pictures` on options; `pictures` is an option of readMetadataFromSource',
  });
  assert.throws(() => addon.readMetadataFromSource({ size: 10, read }, { size: 10 }), {
    code: 'InvalidArg', message: 'Unknown key `size` on options; a source\'s size goes under source.size',
  });
  assert.throws(() => addon.readMetadata('song.mp3', { maxBytes: 10 }), {
    code: 'InvalidArg', message: 'Unknown key `maxBytes` on options; `maxBytes` is an option of readMetadataFromSource',
  });
});

test('source calls waiting on JavaScript leave workers for path reads, and for calls their own reads make', async () => {
  const bytes = readFixture('mpeg/full.mp3');
  // Far more source calls than workers, every read held until released.
  const held = [];
  let holding = true;
  const waiting = Array.from({ length: 40 }, () => addon.readTagsFromSource({
    size: bytes.length,
    read: (offset, length) => new Promise((resolve) => {
      const answer = () => resolve(bytes.subarray(offset, offset + length));
      if (holding) held.push(answer);
      else answer();
    }),
  }));
  while (held.length === 0) await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(await addon.readTags(fixture('mpeg/full.mp3')), await addon.readTagsFromBuffer(bytes));
  // Reads that make calls of their own, while the held calls still wait.
  const nested = Array.from({ length: 20 }, () => addon.readTagsFromSource({
    size: bytes.length,
    async read(offset, length) {
      await addon.readTags(fixture('mpeg/full.mp3'));
      return bytes.subarray(offset, offset + length);
    },
  }));
  holding = false;
  while (held.length) held.shift()();
  const expected = await addon.readTagsFromBuffer(bytes);
  for (const result of await Promise.all([...waiting, ...nested])) assert.deepEqual(result, expected);
});

// The peak of the process's resident memory while `run` runs, over what it was before.
async function rssGrowth(run) {
  const before = process.memoryUsage().rss;
  let peak = before;
  const sampler = setInterval(() => {
    peak = Math.max(peak, process.memoryUsage().rss);
  }, 5);
  try {
    return { result: await run(), growth: () => Math.max(peak, process.memoryUsage().rss) - before };
  } finally {
    clearInterval(sampler);
  }
}

test('a stream that never ends is stopped by maxBytes, one that stalls by its signal, and both are released', async () => {
  let produced = 0;
  const endless = new Readable({
    read() {
      produced += 65536;
      this.push(Buffer.alloc(65536));
    },
  });
  await assert.rejects(addon.readMetadataFromStream(endless, { maxBytes: 8 * 1024 * 1024 }), {
    code: 'GenericFailure', message: 'Failed to read source: more than 8388608 bytes needed',
  });
  await new Promise((resolve) => setImmediate(resolve));
  assert.ok(endless.destroyed && produced < 16 * 1024 * 1024, `${produced} bytes produced`);
  // A known size changes nothing: every byte that passes counts, skipped or not.
  const zeros = new Readable({ read() { this.push(Buffer.alloc(65536)); } });
  await assert.rejects(addon.readMetadataFromStream(zeros, { size: 2 ** 40, maxBytes: 1024 * 1024 }), {
    message: 'Failed to read source: more than 1048576 bytes needed',
  });

  const bytes = readFixture('mpeg/full.mp3');
  let cancelled = false;
  const stalling = new ReadableStream({
    start(controller) {
      controller.enqueue(bytes.subarray(0, 100));
    },
    cancel() {
      cancelled = true;
    },
  });
  const controller = new AbortController();
  const pending = addon.readMetadataFromStream(stalling, { signal: controller.signal });
  setTimeout(() => controller.abort(new Error('took too long')), 20);
  await assert.rejects(pending, { message: 'took too long' });
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.ok(cancelled, 'the stream is cancelled');
});

test('a stream of text, and stream arguments of the wrong shape, are refused', async () => {
  const text = fs.createReadStream(fixture('mpeg/full.mp3'));
  text.setEncoding('latin1');
  await assert.rejects(addon.readMetadataFromStream(text), {
    message: 'Failed to read source: the stream gave text where bytes belong',
  });
  const cases = [
    [['song.mp3'], 'ObjectExpected', 'Expected a Blob, a ReadableStream or a Readable, found String on stream'],
    [[{ size: 10 }], 'ObjectExpected', 'Expected a Blob, a ReadableStream or a Readable, found Object {"size":10} on stream'],
    [[new Blob([]), { size: -1 }], 'InvalidArg', 'Expected a whole number of bytes, found Number -1 on options.size'],
    [[new Blob([]), { minRead: 1 }], 'InvalidArg', 'Unknown key `minRead` on options; a stream is read as it comes'],
    [[new Blob([]), { signal: 'now' }], 'ObjectExpected', 'Expected an AbortSignal, found String on options.signal'],
  ];
  for (const [args, code, message] of cases) {
    assert.throws(() => addon.readMetadataFromStream(...args), { code, message }, JSON.stringify(args));
  }
  // A small Blob, pictures left out.
  const bytes = readFixture('mpeg/covers.mp3');
  assert.deepEqual(await addon.readMetadataFromStream(new Blob([bytes]), { pictures: false }),
    await addon.readMetadataFromBuffer(bytes, { pictures: false }));
});

test('melotag read - and info - read standard input as a stream, piped or redirected from a file', () => {
  const { spawnSync } = require('node:child_process');
  const cli = path.join(__dirname, '..', 'bin', 'melotag.js');
  const file = fixture('mpeg/covers.mp3');
  const env = { ...process.env };
  if (env.MELOTAG_ADDON) env.MELOTAG_ADDON = path.resolve(env.MELOTAG_ADDON);
  const piped = spawnSync(process.execPath, [cli, 'read', '-'], { input: fs.readFileSync(file), env, encoding: 'utf8' });
  const fd = fs.openSync(file, 'r');
  const redirected = spawnSync(process.execPath, [cli, 'info', '-'], { stdio: [fd, 'pipe', 'pipe'], env, encoding: 'utf8' });
  fs.closeSync(fd);
  const byPath = spawnSync(process.execPath, [cli, 'read', file], { env, encoding: 'utf8' });
  assert.equal(piped.status, 0, piped.stderr);
  assert.deepEqual(JSON.parse(piped.stdout), JSON.parse(byPath.stdout));
  assert.equal(redirected.status, 0, redirected.stderr);
  const infoByPath = spawnSync(process.execPath, [cli, 'info', file], { env, encoding: 'utf8' });
  assert.deepEqual(JSON.parse(redirected.stdout), JSON.parse(infoByPath.stdout));
  const failed = spawnSync(process.execPath, [cli, 'read', '-'], { input: 'not audio', env, encoding: 'utf8' });
  assert.equal(failed.status, 1);
  assert.equal(failed.stderr.trim(), '-: Failed to read audio file');
});

test('a worker thread that ends while its source reads are pending lets the process end and frees their calls', () => {
  const { spawnSync } = require('node:child_process');
  // The worker alone loads the module: its end stops the pool, whose worker waits on the
  // first read while the second call waits for a place (two threads run one source call at
  // once). Under the sanitizer its leak check covers what the calls held.
  const script = `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(${JSON.stringify(`
      const { parentPort } = require('node:worker_threads');
      const m = require(${JSON.stringify(path.join(__dirname, '..'))});
      const source = { size: 100000, read: () => { parentPort.postMessage('reading'); return new Promise(() => {}); } };
      m.readTagsFromSource(source);
      m.readMetadataFromSource(source);
    `)}, { eval: true });
    w.once('message', () => w.terminate());
    w.on('exit', () => console.log('ended'));
  `;
  const env = { ...process.env, MELOTAG_THREADS: '2' };
  if (env.MELOTAG_ADDON) env.MELOTAG_ADDON = path.resolve(env.MELOTAG_ADDON);
  const run = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 60000 });
  assert.deepEqual([run.signal, run.status, run.stdout.trim()], [null, 0, 'ended'], run.error ? 'the process hung' : run.stderr);
});
