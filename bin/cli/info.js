'use strict';
// melotag info: the audio properties and the tag types of files, or of every audio file
// under directories, as JSON.
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { parseOptions } = require('./options');
const { batchOptions, runBatch } = require('./batch');
const { readMetadataOf } = require('./input');

async function readInfo(file, stdin) {
  const { properties, tagTypes } = await readMetadataOf(addon(), file, stdin, { full: false });
  return { properties, tagTypes };
}

async function run(args, io) {
  const options = parseOptions(args, batchOptions);
  if (options.values.help) return 'help';
  return runBatch(options, io, (file) => readInfo(file, io.stdin));
}

module.exports = { run };
