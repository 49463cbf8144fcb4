#!/usr/bin/env node
'use strict';
// melotag read FILE: prints the tags of FILE as JSON (the cover as its MIME type and size).
const melotag = require('..');

function printable(tags) {
  if (!tags.image) return tags;
  const { data, ...image } = tags.image;
  return { ...tags, image: { ...image, size: data.length } };
}

async function main(argv) {
  const [command, ...files] = argv;
  if (command !== 'read' || files.length === 0) {
    process.stderr.write('usage: melotag read FILE...\n');
    return 2;
  }
  let failed = 0;
  for (const file of files) {
    try {
      const tags = await melotag.readTags(file);
      const shown = printable(tags);
      process.stdout.write(JSON.stringify(files.length > 1 ? { file, tags: shown } : shown, null, 2) + '\n');
    } catch (error) {
      failed++;
      process.stderr.write(`${file}: ${error.message}\n`);
    }
  }
  return failed ? 1 : 0;
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
