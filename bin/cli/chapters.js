'use strict';
// melotag chapters: the chapters of files as JSON, or a chapter list written into files
// (--set LIST.json) or taken out of them (--remove).
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { UsageError, parseOptions } = require('./options');
const { batchOptions, runBatch } = require('./batch');
const { readInput } = require('./input');

const schema = {
  ...batchOptions,
  set: { type: 'string' },
  remove: { type: 'boolean' },
  'id3v2.3': { type: 'boolean' },
  mp4: { type: 'string' },
};

// A chapter picture's bytes would flood a terminal: its size is shown instead.
async function readChapters(file) {
  const { chapterFormat, chapters } = await addon().readMetadata(file, { pictures: false });
  return chapterFormat ? { chapterFormat, chapters } : { chapters };
}

async function listFrom(name, io) {
  let text;
  try {
    text = (await readInput(name, io.stdin)).toString('utf8');
  } catch (error) {
    throw new UsageError(`cannot read ${name}: ${error.message}`);
  }
  let list;
  try {
    list = JSON.parse(text);
  } catch (error) {
    throw new UsageError(`${name}: not JSON (${error.message})`);
  }
  // The shape melotag chapters prints is taken back as it is.
  if (list !== null && typeof list === 'object' && !Array.isArray(list)) list = list.chapters;
  if (!Array.isArray(list)) throw new UsageError(`${name}: must hold an array of chapters, or { "chapters": [...] }`);
  return list;
}

async function run(args, io) {
  const options = parseOptions(args, schema);
  const { values, positionals: files } = options;
  if (values.help) return 'help';
  const writing = values.set !== undefined || values.remove;
  if (!writing) {
    const stray = ['id3v2.3', 'mp4'].find((name) => values[name] !== undefined);
    if (stray) throw new UsageError(`--${stray} goes with --set or --remove`);
    return runBatch(options, io, readChapters);
  }
  if (values.set !== undefined && values.remove) throw new UsageError('--set and --remove do not go together');
  const stray = ['recursive', 'all', 'ndjson', 'jobs'].find((name) => values[name] !== undefined);
  if (stray) throw new UsageError(`--${stray} does not go with --set or --remove`);
  if (files.length === 0) throw new UsageError('no FILE given');
  if (values.mp4 !== undefined && !['both', 'quicktime', 'nero'].includes(values.mp4))
    throw new UsageError(`--mp4 takes both, quicktime or nero, not '${values.mp4}'`);
  const chapters = values.remove ? null : await listFrom(values.set, io);
  const writeOptions = { id3v2Version: values['id3v2.3'] ? 3 : 4, ...(values.mp4 ? { mp4Chapters: values.mp4 } : {}) };
  let failed = 0;
  for (const file of files) {
    try {
      await addon().writeMetadata(file, { chapters }, writeOptions);
    } catch (error) {
      if (error.code !== 'GenericFailure') throw new UsageError(error.message);
      failed++;
      io.stderr.write(`${file}: ${error.message}\n`);
    }
  }
  return failed ? 1 : 0;
}

module.exports = { run };
