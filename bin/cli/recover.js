'use strict';
// melotag recover: undoes each file's change in place that never finished (a crash or a
// kill), as any later call on the file would.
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
      if (await addon().recoverFile(file)) io.stdout.write(`${file}: recovered\n`);
    } catch (error) {
      failed++;
      io.stderr.write(`${file}: ${error.message}\n`);
    }
  }
  return failed ? 1 : 0;
}

module.exports = { run };
