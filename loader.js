'use strict';
// Finds the native add-on: MELOTAG_ADDON names another build (the tests' sanitizer build),
// then a build from source (made at install when no prebuilt binary fits, or when asked),
// then the prebuilt binary for this platform shipped in prebuilds/. Where none loads, the
// WebAssembly build serves every function (wasm/node-fallback.js). MELOTAG_BACKEND=wasm
// takes that build at once; MELOTAG_BACKEND=native refuses it.
const fs = require('node:fs');
const path = require('node:path');

const sourceBuild = path.join(__dirname, 'build', 'Release', 'melotag.node');
const wasmBuild = path.join(__dirname, 'wasm', 'melotag.wasm');

// The C library a Linux binary is linked against: a glibc build does not load on musl.
function libc() {
  if (process.platform !== 'linux') return undefined;
  const report = process.report?.getReport?.();
  return report?.header?.glibcVersionRuntime ? 'glibc' : 'musl';
}

// Where a prebuilt binary for this process would be, in the prebuilds/<platform>-<arch>/ layout.
function prebuiltPath() {
  const tags = ['node', 'napi', libc(), 'node'].filter(Boolean);
  return path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, tags.join('.'));
}

function candidates() {
  if (process.env.MELOTAG_ADDON) return [path.resolve(process.env.MELOTAG_ADDON)];
  return [sourceBuild, prebuiltPath()];
}

function noAddon(tried) {
  const lines = tried.map(({ file, error }) => `  ${file}: ${error ? error.message.split('\n')[0] : 'not there'}`);
  const error = new Error(
    `melotag: no native add-on loads on ${process.platform}-${process.arch}${libc() ? ` (${libc()})` : ''}. Looked for:\n` +
      `${lines.join('\n')}\n` +
      'Build it from source with `npm rebuild melotag --build-from-source` ' +
      '(needs a C++20 compiler, cmake and make).',
  );
  error.code = 'MODULE_NOT_FOUND';
  return error;
}

// `backend` says which build serves the calls; it is not enumerated with the functions.
function withBackend(exports, backend) {
  Object.defineProperty(exports, 'backend', { value: backend, enumerable: false });
  return exports;
}

function loadWasm() {
  return withBackend(require('./wasm/node-fallback').load(), 'wasm');
}

function load() {
  const wanted = process.env.MELOTAG_BACKEND;
  if (wanted && wanted !== 'native' && wanted !== 'wasm')
    throw new Error(`melotag: MELOTAG_BACKEND is "${wanted}"; it takes "native" or "wasm"`);
  if (wanted === 'wasm') return loadWasm();
  const tried = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      tried.push({ file });
      continue;
    }
    try {
      return withBackend(require(file), 'native');
    } catch (error) {
      // The add-on loaded and refused to start (no thread could be made): that is the error.
      if (error.code === 'GenericFailure') throw error;
      tried.push({ file, error });
    }
  }
  if (wanted !== 'native' && fs.existsSync(wasmBuild)) return loadWasm();
  throw noAddon(tried);
}

module.exports = { load, prebuiltPath, sourceBuild, wasmBuild };
