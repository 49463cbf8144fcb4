'use strict';
// Changing calls described as data, so that a test can make them in its own process or
// hand them to other processes: { fn, file, record?, changes?, imageFile?, delay? }, where a
// record's `imageFile` and the cover writer's `imageFile` name the picture's bytes.
//
// Run as a program (argv[2] names a JSON file holding such a list), it prints "ready",
// starts each call `delay` ms after a line arrives on stdin, and prints "done" and exits
// once every call has settled.
const fs = require('node:fs');
const path = require('node:path');

function argumentsOf(call) {
  if (call.fn === 'clearTags') return [call.file];
  if (call.fn === 'writeCoverImageToFile') return [call.file, fs.readFileSync(call.imageFile)];
  if (call.fn === 'writeMetadata') return [call.file, call.changes];
  const { imageFile, ...record } = call.record;
  if (imageFile) record.image = { data: fs.readFileSync(imageFile) };
  return [call.file, record];
}

// Starts every call, each after its delay; resolves with the settled results.
function makeCalls(melotag, calls) {
  const prepared = calls.map((call) => [call, argumentsOf(call)]);
  return Promise.allSettled(
    prepared.map(([call, args]) => new Promise((resolve) => setTimeout(resolve, call.delay ?? 0)).then(() => melotag[call.fn](...args))),
  );
}

if (require.main === module) {
  const melotag = require(path.join(__dirname, '..', '..'));
  const calls = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  process.stdout.write('ready\n');
  process.stdin.once('data', async () => {
    const results = await makeCalls(melotag, calls);
    const failures = results.filter((r) => r.status === 'rejected').map((r) => r.reason.message);
    process.stdout.write(`done ${JSON.stringify(failures)}\n`);
    process.exit(0);
  });
}

module.exports = { makeCalls };
