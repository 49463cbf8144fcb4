'use strict';
// The README's quick examples run as written, as a CommonJS script and as an ES module,
// in a folder holding the files they name.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { fixture, png } = require('./helpers');

const root = path.join(__dirname, '..');

function quickExamples() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## Quick example'), readme.indexOf('\n## ', readme.indexOf('## Quick example') + 1));
  const blocks = [...section.matchAll(/```js\n([\s\S]*?)```/g)].map((match) => match[1]);
  return { cjs: blocks.find((code) => code.includes('require(')), esm: blocks.find((code) => code.includes('import ')) };
}

function exampleFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-readme-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'melotag'));
  const files = { 'song.mp3': 'mpeg/plain.mp3', 'song.flac': 'vorbis/plain.flac', 'song.m4a': 'mp4/plain.m4a', 'song.ogg': 'vorbis/plain.ogg' };
  for (const [name, from] of Object.entries(files)) fs.copyFileSync(fixture(from), path.join(dir, name));
  fs.writeFileSync(path.join(dir, 'cover.png'), png);
  return dir;
}

test('the quick examples run as written, both as CommonJS and as an ES module', () => {
  const { cjs, esm } = quickExamples();
  assert.ok(cjs && esm, 'the README has both forms');
  for (const [name, code, last] of [['tag.js', cjs, "[ 'A', 'B' ]"], ['tag.mjs', esm, 'An Album']]) {
    const dir = exampleFolder();
    try {
      fs.writeFileSync(path.join(dir, name), code);
      // Another build named for the tests (the sanitizer run's) is found from the example's folder too.
      const env = { ...process.env };
      if (env.MELOTAG_ADDON) env.MELOTAG_ADDON = path.resolve(env.MELOTAG_ADDON);
      const out = execFileSync(process.execPath, [name], { cwd: dir, env, encoding: 'utf8' }).trim().split('\n');
      assert.equal(out.at(-1), last, name);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
