'use strict';
// melotag read: the tags of files, or of every audio file under directories, as JSON.
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { parseOptions } = require('./options');
const { batchOptions, runBatch } = require('./batch');
const { readMetadataOf } = require('./input');

const schema = {
  ...batchOptions,
  full: { type: 'boolean' },
  properties: { type: 'boolean' },
};

// The cover's bytes would flood a terminal: show what they are instead.
function printable(tags) {
  if (!tags.image) return tags;
  const { data, ...image } = tags.image;
  return { ...tags, image: { ...image, size: data.length } };
}

// The whole record, bytes shown as their size.
const printableItems = ({ pictures, native }) => ({
  pictures: pictures.map(({ data, ...picture }) => picture),
  native: native.map(({ key, value }) => (Buffer.isBuffer(value) ? { key, size: value.length } : { key, value })),
});

function printableRecord({ tags, pictures, native, otherTags, ...rest }) {
  return {
    ...rest,
    tags: printable(tags),
    ...printableItems({ pictures, native }),
    otherTags: otherTags.map(({ type, ...items }) => ({ type, ...printableItems(items) })),
  };
}

async function readRecord(file, values, stdin) {
  const read = (options) => readMetadataOf(addon(), file, stdin, options);
  if (values.full) return { tags: printableRecord(await read({ pictures: false })) };
  if (values.properties || file === '-') {
    const { properties, tagTypes, tags } = await read({ full: false });
    return values.properties ? { properties, tagTypes, tags: printable(tags) } : { tags: printable(tags) };
  }
  return { tags: printable(await addon().readTags(file)) };
}

async function run(args, io) {
  const options = parseOptions(args, schema);
  if (options.values.help) return 'help';
  // One file alone prints its tags (the whole record with --full), or with --properties
  // its properties and tag types beside them.
  const single = (record) => (options.values.properties && !options.values.full ? record : record.tags);
  return runBatch(options, io, (file) => readRecord(file, options.values, io.stdin), single);
}

module.exports = { run, printable };
