'use strict';
// What the commands that take FILE... and nothing else share: the options, and one call
// per file, each failure reported as 'FILE: message' (exit status 1).
const { UsageError, parseOptions } = require('./options');

async function forEachFile(args, io, call) {
  const { values, positionals: files } = parseOptions(args, { help: { type: 'boolean', short: 'h' } });
  if (values.help) return 'help';
  if (files.length === 0) throw new UsageError('no FILE given');
  let failed = 0;
  for (const file of files) {
    try {
      await call(file);
    } catch (error) {
      failed++;
      io.stderr.write(`${file}: ${error.message}\n`);
    }
  }
  return failed ? 1 : 0;
}

module.exports = { forEachFile };
