'use strict';
// melotag cover get|set: the front cover as a file of its own.
const fs = require('node:fs/promises');
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { UsageError, parseOptions } = require('./options');
const { readInput } = require('./input');

// 'front' and 'back' stand for the covers; any picture type's name is taken as well.
function pictureType(text) {
  if (text === undefined) return undefined;
  const type = text === 'front' || text === 'back' ? `${text} cover` : text;
  if (!pictureTypes.includes(type)) throw new UsageError(`unknown picture type '${text}': use front, back or one of ${pictureTypes.join(', ')}`);
  return type;
}

const pictureTypes = ['other', 'file icon', 'other file icon', 'front cover', 'back cover', 'leaflet', 'media',
  'lead artist', 'artist', 'conductor', 'band', 'composer', 'lyricist', 'recording location', 'during recording',
  'during performance', 'video capture', 'bright fish', 'illustration', 'band logo', 'publisher logo'];

async function get(file, out, io, type) {
  let image;
  try {
    if (type === undefined) image = await addon().readCoverImageFromFile(file);
    else image = (await addon().readMetadata(file)).pictures.find((p) => p.type === type)?.data ?? null;
  } catch (error) {
    io.stderr.write(`${file}: ${error.message}\n`);
    return 1;
  }
  if (image === null) {
    io.stderr.write(`${file}: no ${type ?? 'front cover'}\n`);
    return 1;
  }
  try {
    if (out === '-') io.stdout.write(image);
    else await fs.writeFile(out, image);
  } catch (error) {
    io.stderr.write(`${out}: ${error.message}\n`);
    return 1;
  }
  return 0;
}

async function set(file, imageFile, io, type) {
  let image;
  try {
    image = await readInput(imageFile, io.stdin);
  } catch (error) {
    io.stderr.write(`${imageFile}: ${error.message}\n`);
    return 1;
  }
  try {
    if (type === undefined) {
      await addon().writeCoverImageToFile(file, image);
    } else {
      // Every picture of that type is replaced; the others stay, in their order.
      const { pictures, tagTypes } = await addon().readMetadata(file);
      const kept = pictures.filter((p) => p.type !== type);
      const id3v2Version = tagTypes.includes('ID3v2.3') ? 3 : 4;
      await addon().writeMetadata(file, { pictures: [...kept, { type, data: image }] }, { id3v2Version });
    }
  } catch (error) {
    io.stderr.write(`${file}: ${error.message}\n`);
    return 1;
  }
  return 0;
}

async function run(args, io) {
  const { values, positionals } = parseOptions(args, { type: { type: 'string' }, help: { type: 'boolean', short: 'h' } });
  if (values.help) return 'help';
  const [action, ...rest] = positionals;
  if (action === undefined) throw new UsageError('missing the action: get or set');
  if (action !== 'get' && action !== 'set') throw new UsageError(`unknown action '${action}': use get or set`);
  const names = action === 'get' ? 'FILE OUT' : 'FILE IMAGE';
  if (rest.length !== 2) throw new UsageError(`cover ${action} takes ${names}`);
  const type = pictureType(values.type);
  return action === 'get' ? get(rest[0], rest[1], io, type) : set(rest[0], rest[1], io, type);
}

module.exports = { run };
