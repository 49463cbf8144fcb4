'use strict';
// Reading a named input file, or standard input for "-".
const fs = require('node:fs/promises');

async function readInput(name, stdin) {
  if (name !== '-') return fs.readFile(name);
  const chunks = [];
  for await (const chunk of stdin) chunks.push(chunk);
  return Buffer.concat(chunks);
}

module.exports = { readInput };
