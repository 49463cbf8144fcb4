'use strict';
// Writes wasm/precompiled.mjs (npm run build:wasm): the JavaScript functions that the
// operations' code holds as text (the raw strings `R"((function ...))"` in src/lib), as
// module code keyed by that text. The WebAssembly build takes them from there rather than
// compiling the text at run time, which edge workers and pages with a strict Content
// Security Policy forbid.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const folder = path.join(root, 'src', 'lib');
const entries = [];
for (const name of fs.readdirSync(folder).filter((file) => file.endsWith('.cpp')).sort()) {
  const code = fs.readFileSync(path.join(folder, name), 'utf8');
  for (const [, text] of code.matchAll(/R"\((\(function[\s\S]*?)\)"/g)) entries.push(`  // ${name}\n  [${JSON.stringify(text)}, ${text}],`);
}
const made = `// Made by scripts/wasm-precompiled.js from src/lib: do not edit.\nexport default new Map([\n${entries.join('\n')}\n]);\n`;
fs.writeFileSync(path.join(root, 'wasm', 'precompiled.mjs'), made);
