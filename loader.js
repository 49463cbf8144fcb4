'use strict';
// Finds the native add-on: MELOTAG_ADDON names another build (the tests' sanitizer build),
// then a build from source (made at install when no prebuilt binary fits, or when asked),
// then the prebuilt binary for this platform shipped in prebuilds/.
const fs = require('node:fs');
const path = require('node:path');

const sourceBuild = path.join(__dirname, 'build', 'Release', 'melotag.node');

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

function load() {
  const tried = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      tried.push({ file });
      continue;
    }
    try {
      return require(file);
    } catch (error) {
      // The add-on loaded and refused to start (no thread could be made): that is the error.
      if (error.code === 'GenericFailure') throw error;
      tried.push({ file, error });
    }
  }
  throw noAddon(tried);
}

module.exports = { load, prebuiltPath, sourceBuild };
