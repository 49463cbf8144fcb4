'use strict';
// melotag clear: removes the tag of each file.
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { UsageError, parseOptions } = require('./options');

async function run(args, io) {
  const { values, positionals: files } = parseOptions(args, { help: { type: 'boolean', short: 'h' } });
  if (values.help) return 'help';
  if (files.length === 0) throw new UsageError('no FILE given');
  let failed = 0;
  for (const file of files) {
    try {
      await addon().clearTags(file);
    } catch (error) {
      failed++;
      io.stderr.write(`${file}: ${error.message}\n`);
    }
  }
  return failed ? 1 : 0;
}

module.exports = { run };
