'use strict';
// melotag recover: undoes each file's change in place that never finished (a crash or a
// kill), as any later call on the file would.
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { forEachFile } = require('./each-file');

const run = (args, io) => forEachFile(args, io, async (file) => {
  if (await addon().recoverFile(file)) io.stdout.write(`${file}: recovered\n`);
});

module.exports = { run };
