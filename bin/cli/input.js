'use strict';
// Reading a named input file, or standard input for "-".
const fs = require('node:fs/promises');

async function readInput(name, stdin) {
  if (name !== '-') return fs.readFile(name);
  const chunks = [];
  for await (const chunk of stdin) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The metadata of a file, or of standard input for "-", read as a stream in bounded memory.
// Redirected from a file, its size is known, and what the tags are not in is skipped.
function readMetadataOf(addon, name, stdin, options) {
  if (name !== '-') return addon.readMetadata(name, options);
  let size;
  try {
    const stat = require('node:fs').fstatSync(0);
    if (stat.isFile()) size = stat.size;
  } catch {
    // no file behind it: read it all to learn its size
  }
  return addon.readMetadataFromStream(stdin, size === undefined ? options : { ...options, size });
}

module.exports = { readInput, readMetadataOf };
