'use strict';
// melotag read: the tags of files, or of every audio file under directories, as JSON.
const fs = require('node:fs/promises');
const os = require('node:os');
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { UsageError, parseOptions, parseCount } = require('./options');
const { walk, firstVisit } = require('./walk');
const { forEachBounded } = require('./pool');
const { Progress } = require('./progress');

const schema = {
  ndjson: { type: 'boolean' },
  recursive: { type: 'boolean', short: 'r' },
  all: { type: 'boolean' },
  full: { type: 'boolean' },
  jobs: { type: 'string', short: 'j' },
  'no-progress': { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
};

function defaultJobs() {
  const cpus = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.max(4, 2 * cpus);
}

// The cover's bytes would flood a terminal: show what they are instead.
function printable(tags) {
  if (!tags.image) return tags;
  const { data, ...image } = tags.image;
  return { ...tags, image: { ...image, size: data.length } };
}

// The whole record, bytes shown as their size.
function printableRecord({ tags, pictures, native, ...rest }) {
  return {
    ...rest,
    tags: printable(tags),
    pictures: pictures.map(({ data, ...picture }) => picture),
    native: native.map(({ key, value }) => (Buffer.isBuffer(value) ? { key, size: value.length } : { key, value })),
  };
}

function errorRecord(error) {
  return error.code ? { message: error.message, code: error.code } : { message: error.message };
}

async function readOne(file, recursive, full) {
  if (!recursive) {
    const stat = await fs.stat(file).catch(() => null);
    if (stat?.isDirectory()) {
      const error = new Error('is a directory (add --recursive to read the files in it)');
      return { file, error };
    }
  }
  try {
    if (full) return { file, tags: printableRecord(await addon().readMetadata(file, { pictures: false })) };
    return { file, tags: printable(await addon().readTags(file)) };
  } catch (error) {
    return { file, error };
  }
}

async function run(args, io) {
  const { values, positionals } = parseOptions(args, schema);
  if (values.help) return 'help';
  if (positionals.length === 0) throw new UsageError(values.recursive ? 'no DIR given' : 'no FILE given');
  if (values.all && !values.recursive) throw new UsageError('--all goes with --recursive');
  const jobs = values.jobs === undefined ? defaultJobs() : parseCount(values.jobs, '--jobs', 1);

  const progress = new Progress(io.stderr, Boolean(values.recursive && io.stderr.isTTY && !values['no-progress']));
  // The bar shares the terminal with the output when stdout is one too.
  const out = (text) => (io.stdout.isTTY ? progress.note(text, io.stdout) : io.stdout.write(text));
  let failed = 0;
  const report = (file, error) => {
    failed++;
    progress.note(`${file}: ${error.message}\n`);
  };

  // Entries in the order of the arguments and of the walk: a file or a walk failure.
  // A file reached twice (two roots, a link) is read once.
  const entries = [];
  const seen = new Set();
  for (const target of positionals) {
    const stat = values.recursive ? await fs.stat(target).catch(() => null) : null;
    if (!stat?.isDirectory()) {
      if (stat && !firstVisit(seen, stat)) continue;
      entries.push({ file: target });
      progress.fileFound();
      continue;
    }
    await walk(target, {
      all: values.all,
      seen,
      onFile: (file) => {
        entries.push({ file });
        progress.fileFound();
      },
      onError: (dir, error) => {
        report(dir, error);
        entries.push({ result: { file: dir, error } });
      },
    });
  }
  progress.scanned();

  const toRead = entries.filter((entry) => !entry.result);
  await forEachBounded(toRead, jobs, async (entry) => {
    entry.result = await readOne(entry.file, values.recursive, values.full);
    const { file, error } = entry.result;
    if (error) report(file, error);
    progress.fileDone(Boolean(error));
    if (values.ndjson) out(JSON.stringify(shown(entry.result)) + '\n');
  });
  progress.finish();

  if (!values.ndjson) {
    if (positionals.length === 1 && !values.recursive) {
      if (entries[0].result.tags) out(JSON.stringify(entries[0].result.tags, null, 2) + '\n');
    } else {
      out(JSON.stringify(entries.map((entry) => shown(entry.result)), null, 2) + '\n');
    }
  }
  return failed ? 1 : 0;
}

function shown({ file, tags, error }) {
  return error ? { file, error: errorRecord(error) } : { file, tags };
}

module.exports = { run, printable };
