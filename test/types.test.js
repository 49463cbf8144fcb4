'use strict';
// The typings, compiled with tsc --strict as a user's project would: the usage file must
// compile cleanly, and the wrong one must fail on exactly the lines marked "error".
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const tsc = require.resolve('typescript/bin/tsc');

function compile(file) {
  const result = spawnSync(
    process.execPath,
    [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext',
      '--types', 'node', '--pretty', 'false', path.join(__dirname, 'types', file)],
    { cwd: root, encoding: 'utf8' },
  );
  const errors = [...result.stdout.matchAll(/\.mts\((\d+),\d+\): error (TS\d+)/g)].map((m) => Number(m[1]));
  return { status: result.status, output: result.stdout + result.stderr, errors };
}

test('a typed usage of every function compiles under --strict', () => {
  const { status, output } = compile('usage.mts');
  assert.equal(status, 0, output);
});

test('wrong argument and result types fail to compile, each where it is', () => {
  const file = 'wrong.mts';
  const marked = fs
    .readFileSync(path.join(__dirname, 'types', file), 'utf8')
    .split('\n')
    .flatMap((line, i) => (line.endsWith('// error') ? [i + 1] : []));
  const { status, output, errors } = compile(file);
  assert.notEqual(status, 0);
  assert.deepEqual([...new Set(errors)], marked, output);
});
