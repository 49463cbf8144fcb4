'use strict';
// melotag/wasm in workerd (its npm package brings the runtime): one process on 127.0.0.1
// serves a worker that gets the build as a compiled wasm module binding; over HTTP it reads
// posted files' tags and properties and retitles them, with the native add-on's results
// and bytes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { addon } = require('./helpers');
const { needsWasm } = require('./helpers/package');

const root = path.join(__dirname, '..');
const binary = path.join(root, 'node_modules', '.bin', 'workerd');

// The modules are named as the worker imports them, the package's own specifiers;
// index.mjs's './instance.mjs' resolves beside 'melotag/wasm'.
const modules = [
  ['worker.mjs', 'esModule', path.join(__dirname, 'runtimes', 'edge-worker.mjs')],
  ['melotag/wasm', 'esModule', path.join(root, 'wasm', 'index.mjs')],
  ['melotag/instance.mjs', 'esModule', path.join(root, 'wasm', 'instance.mjs')],
  ['melotag/precompiled.mjs', 'esModule', path.join(root, 'wasm', 'precompiled.mjs')],
  ['melotag/wasm/melotag.wasm', 'wasm', path.join(root, 'wasm', 'melotag.wasm')],
];

// The worker's files copied into `dir` beside a config that embeds them; port 0, so that
// workerd picks a free one and reports it on its control descriptor.
function writeConfig(dir) {
  const entries = modules.map(([name, type, file], i) => {
    const copy = `module-${i}${path.extname(file)}`;
    fs.copyFileSync(file, path.join(dir, copy));
    return `    (name = "${name}", ${type} = embed "${copy}"),`;
  });
  const config = `using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [(name = "main", worker = .worker)],
  sockets = [(name = "http", address = "127.0.0.1:0", http = (), service = "main")],
);
const worker :Workerd.Worker = (
  modules = [
${entries.join('\n')}
  ],
  compatibilityDate = "2025-01-01",
);
`;
  fs.writeFileSync(path.join(dir, 'config.capnp'), config);
  return path.join(dir, 'config.capnp');
}

// Starts workerd and resolves with the child and the port it listens on.
function start(config) {
  const env = { ...process.env };
  // What a sanitizer run preloads into node is no part of this runtime.
  delete env.NODE_OPTIONS;
  delete env.LD_PRELOAD;
  const child = spawn(binary, ['serve', config, '--control-fd=3'], { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    const fail = (error) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    };
    const timer = setTimeout(() => fail(new Error(`workerd did not listen within 20 s: ${stderr}`)), 20_000);
    let control = '';
    child.stdio[3].on('data', (chunk) => {
      control += chunk;
      for (const line of control.split('\n').slice(0, -1)) {
        const message = JSON.parse(line);
        if (message.event === 'listen' && message.socket === 'http') {
          clearTimeout(timer);
          resolve({ child, port: message.port });
        }
      }
    });
    child.on('error', fail);
    child.on('exit', (code, signal) => fail(new Error(`workerd ended (${code ?? signal}) before listening: ${stderr}`)));
  });
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
}

// The record as the worker sends it: bytes as base64.
const asSent = (record) =>
  JSON.parse(
    JSON.stringify(record, function (key, value) {
      const original = this[key];
      return original instanceof Uint8Array ? { base64: Buffer.from(original).toString('base64') } : value;
    }),
  );

const skip = needsWasm() || (!fs.existsSync(binary) && 'workerd is not installed (npm ci brings it)');

test('in workerd, melotag/wasm from a compiled module binding reads and retitles posted files', { skip, timeout: 60_000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-workerd-'));
  let child;
  try {
    const started = await start(writeConfig(dir));
    child = started.child;
    const post = (route, body) => fetch(`http://127.0.0.1:${started.port}${route}`, { method: 'POST', body });
    const readBack = async (body) => {
      const response = await post('/read', body);
      return { status: response.status, body: await response.json() };
    };
    const nativeRead = async (bytes) =>
      asSent({ tags: await addon.readTagsFromBuffer(bytes), properties: (await addon.readMetadataFromBuffer(bytes, { full: false })).properties });

    for (const name of ['samples/sample.mp3', 'test/fixtures/mp4/tagged.m4a']) {
      const bytes = fs.readFileSync(path.join(root, name));
      assert.deepEqual(await readBack(bytes), { status: 200, body: await nativeRead(bytes) }, name);
      const throughSource = await post('/read-source', bytes);
      assert.deepEqual(await throughSource.json(), asSent({ tags: await addon.readTagsFromBuffer(bytes) }), name);
      // Read as it arrives: the stream reader comes compiled, as workerd compiles no code at run time.
      const throughStream = await post('/read-stream', bytes);
      assert.deepEqual(await throughStream.json(), asSent({ tags: await addon.readTagsFromBuffer(bytes) }), name);

      const title = 'Retitled in workerd';
      const response = await post(`/write?title=${encodeURIComponent(title)}`, bytes);
      assert.equal(response.status, 200, name);
      const written = Buffer.from(await response.arrayBuffer());
      const nativeWritten = await addon.writeTagsToBuffer(bytes, { title });
      assert.ok(written.equals(nativeWritten), `${name}: the rewritten bytes are the add-on's`);
      const reread = await readBack(written);
      assert.equal(reread.body.tags.title, title, name);
      assert.deepEqual(reread, { status: 200, body: await nativeRead(nativeWritten) }, name);
    }

    const junk = Buffer.from('not an audio file');
    const rejection = await addon.readTagsFromBuffer(junk).then(
      () => assert.fail('the add-on read junk'),
      (error) => ({ code: error.code, message: error.message }),
    );
    assert.deepEqual(await readBack(junk), { status: 422, body: rejection });
  } finally {
    if (child) await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
