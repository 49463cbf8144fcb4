'use strict';
// melotag clear: removes the tag of each file.
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { forEachFile } = require('./each-file');

const run = (args, io) => forEachFile(args, io, (file) => addon().clearTags(file));

module.exports = { run };
