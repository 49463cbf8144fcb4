'use strict';
// melotag cover get|set: the front cover as a file of its own.
const fs = require('node:fs/promises');
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { UsageError, parseOptions } = require('./options');
const { readInput } = require('./input');

async function get(file, out, io) {
  let image;
  try {
    image = await addon().readCoverImageFromFile(file);
  } catch (error) {
    io.stderr.write(`${file}: ${error.message}\n`);
    return 1;
  }
  if (image === null) {
    io.stderr.write(`${file}: no front cover\n`);
    return 1;
  }
  try {
    if (out === '-') io.stdout.write(image);
    else await fs.writeFile(out, image);
  } catch (error) {
    io.stderr.write(`${out}: ${error.message}\n`);
    return 1;
  }
  return 0;
}

async function set(file, imageFile, io) {
  let image;
  try {
    image = await readInput(imageFile, io.stdin);
  } catch (error) {
    io.stderr.write(`${imageFile}: ${error.message}\n`);
    return 1;
  }
  try {
    await addon().writeCoverImageToFile(file, image);
  } catch (error) {
    io.stderr.write(`${file}: ${error.message}\n`);
    return 1;
  }
  return 0;
}

async function run(args, io) {
  const { values, positionals } = parseOptions(args, { help: { type: 'boolean', short: 'h' } });
  if (values.help) return 'help';
  const [action, ...rest] = positionals;
  if (action === undefined) throw new UsageError('missing the action: get or set');
  if (action !== 'get' && action !== 'set') throw new UsageError(`unknown action '${action}': use get or set`);
  const names = action === 'get' ? 'FILE OUT' : 'FILE IMAGE';
  if (rest.length !== 2) throw new UsageError(`cover ${action} takes ${names}`);
  return action === 'get' ? get(rest[0], rest[1], io) : set(rest[0], rest[1], io);
}

module.exports = { run };
