'use strict';
// melotag/wasm in Deno and Bun, whose npm packages bring the runtimes: a short read and
// write of the sample, with the native add-on's results.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { addon } = require('./helpers');
const { needsWasm } = require('./helpers/package');

const root = path.join(__dirname, '..');
const script = path.join(__dirname, 'runtimes', 'smoke.mjs');
const runtimes = {
  deno: ['run', '--allow-read', script],
  bun: [script],
};

for (const [name, args] of Object.entries(runtimes)) {
  const binary = path.join(root, 'node_modules', '.bin', name);
  const skip = needsWasm() || (!fs.existsSync(binary) && `${name} is not installed (npm ci brings it)`);
  test(`${name} reads and retitles the sample with melotag/wasm`, { skip, timeout: 120_000 }, async () => {
    const sample = fs.readFileSync(path.join(root, 'samples', 'sample.mp3'));
    const tags = await addon.readTagsFromBuffer(sample);
    const { properties } = await addon.readMetadataFromBuffer(sample, { full: false });
    let argumentError;
    try {
      addon.readTagsFromBuffer('not bytes');
    } catch (error) {
      argumentError = `${error.code}: ${error.message}`;
    }
    const env = { ...process.env, NO_COLOR: '1', DENO_NO_UPDATE_CHECK: '1' };
    // What a sanitizer run preloads into node is no part of these runtimes.
    delete env.NODE_OPTIONS;
    delete env.LD_PRELOAD;
    const output = execFileSync(binary, args, { cwd: root, env, encoding: 'utf8', timeout: 60_000 });
    assert.deepEqual(JSON.parse(output.trim().split('\n').pop()), {
      title: tags.title, cover: tags.image.data.length, properties, readBack: 'Retitled', argumentError,
      fromSource: tags.title, fromStream: tags.title,
    });
  });
}
