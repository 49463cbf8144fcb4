'use strict';
// Whether the tests of the prebuilt binary can run: `npm run prebuild` makes it. CI makes it
// first and sets MELOTAG_REQUIRE_TOOLS, under which those tests run, and fail, without it.
const fs = require('node:fs');
const { prebuiltPath, wasmBuild } = require('../../loader');

const missingPrebuilt = () => (fs.existsSync(prebuiltPath()) ? undefined : `no prebuilt binary at ${prebuiltPath()}: run \`npm run prebuild\``);

function needsPrebuilt() {
  if (process.env.MELOTAG_REQUIRE_TOOLS === '1') return false;
  return missingPrebuilt() ?? false;
}

// The same for the WebAssembly build (`npm run build:wasm`).
function needsWasm() {
  if (process.env.MELOTAG_REQUIRE_TOOLS === '1' || fs.existsSync(wasmBuild)) return false;
  return `no WebAssembly build at ${wasmBuild}: run \`npm run build:wasm\``;
}

module.exports = { needsPrebuilt, missingPrebuilt, needsWasm };
