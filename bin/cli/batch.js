'use strict';
// What read and info share: one record per file given, or per audio file under the
// directories given with --recursive (with its progress bar), printed as JSON: one file's
// record alone, an array of { file, ... } for several, or one line per file with --ndjson.
const fs = require('node:fs/promises');
const os = require('node:os');
const { UsageError, parseCount } = require('./options');
const { walk, firstVisit } = require('./walk');
const { forEachBounded } = require('./pool');
const { Progress } = require('./progress');

// The options every batch command takes.
const batchOptions = {
  ndjson: { type: 'boolean' },
  recursive: { type: 'boolean', short: 'r' },
  all: { type: 'boolean' },
  jobs: { type: 'string', short: 'j' },
  'no-progress': { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
};

function defaultJobs() {
  const cpus = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.max(4, 2 * cpus);
}

function errorRecord(error) {
  return error.code ? { message: error.message, code: error.code } : { message: error.message };
}

async function readOne(file, recursive, read) {
  if (!recursive) {
    const stat = await fs.stat(file).catch(() => null);
    if (stat?.isDirectory()) {
      const error = new Error('is a directory (add --recursive to read the files in it)');
      return { file, error };
    }
  }
  try {
    return { file, record: await read(file) };
  } catch (error) {
    return { file, error };
  }
}

// `read(file)` gives a file's record: an object whose keys are printed after `file`.
// `single(record)` is what one file given alone prints.
async function runBatch({ values, positionals }, io, read, single = (record) => record) {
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
    entry.result = await readOne(entry.file, values.recursive, read);
    const { file, error } = entry.result;
    if (error) report(file, error);
    progress.fileDone(Boolean(error));
    if (values.ndjson) out(JSON.stringify(shown(entry.result)) + '\n');
  });
  progress.finish();

  if (!values.ndjson) {
    if (positionals.length === 1 && !values.recursive) {
      if (entries[0].result.record) out(JSON.stringify(single(entries[0].result.record), null, 2) + '\n');
    } else {
      out(JSON.stringify(entries.map((entry) => shown(entry.result)), null, 2) + '\n');
    }
  }
  return failed ? 1 : 0;
}

function shown({ file, record, error }) {
  return error ? { file, error: errorRecord(error) } : { file, ...record };
}

module.exports = { batchOptions, runBatch };
