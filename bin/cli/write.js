'use strict';
// melotag write: tag fields from options or a JSON file into one or more files.
// Loaded on first use, so that --help and usage errors work without the built add-on.
const addon = () => require('../..');
const { UsageError, parseOptions, parsePosition, parseCount, MAX_U32 } = require('./options');
const { readInput } = require('./input');
const { kindOf, fieldNamed, looksLikeFieldName, setField, getField } = require('./fields');

const schema = {
  title: { type: 'string' },
  artist: { type: 'string', multiple: true },
  album: { type: 'string' },
  year: { type: 'string' },
  genre: { type: 'string' },
  track: { type: 'string' },
  disc: { type: 'string' },
  'album-artist': { type: 'string', multiple: true },
  comment: { type: 'string' },
  json: { type: 'string' },
  set: { type: 'string', multiple: true },
  remove: { type: 'string', multiple: true },
  'id3v2.3': { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
};

// The field a --set or --remove name stands for, or the name itself as a native key. A name
// written like a field's that names none is refused with the fields there are.
function fieldKey(name, option) {
  const field = fieldNamed(name);
  if (field !== undefined) return field;
  if (looksLikeFieldName(name)) {
    throw new UsageError(`${option}: unknown field '${name}'; the fields are ${[...kindOf.keys()].sort().join(', ')}`);
  }
  return name;
}

// --set KEY=VALUE and --remove KEY as writeMetadata's changes: a field name sets the field
// (a list field or a native key given again adds a value), anything else a native key.
function changesFrom(sets, removes) {
  const fields = {};
  const native = [];
  for (const assignment of sets) {
    const eq = assignment.indexOf('=');
    if (eq <= 0) throw new UsageError(`--set takes KEY=VALUE, not '${assignment}'`);
    const given = assignment.slice(0, eq);
    const text = assignment.slice(eq + 1);
    const key = fieldKey(given, '--set');
    const kind = kindOf.get(key);
    if (kind === undefined) native.push({ key, value: text });
    else if (kind === 'list') setField(fields, key, [...(getField(fields, key) ?? []), text]);
    else if (kind === 'number') setField(fields, key, parseCount(text, `--set ${key}`));
    else if (kind === 'position') setField(fields, key, parsePosition(text, `--set ${key}`));
    else if (kind === 'boolean') {
      if (!['1', '0', 'true', 'false'].includes(text)) throw new UsageError(`--set ${key} must be 1, 0, true or false, not '${text}'`);
      setField(fields, key, text === '1' || text === 'true');
    } else setField(fields, key, text);
  }
  for (const given of removes) {
    const key = fieldKey(given, '--remove');
    if (kindOf.has(key)) setField(fields, key, null);
    else native.push({ key, value: null });
  }
  return { fields, native };
}

const texts = ['title', 'album', 'genre', 'comment'];
const lists = ['artists', 'albumArtists'];
const positions = ['track', 'disc'];

const isCount = (value) => Number.isInteger(value) && value >= 0 && value <= MAX_U32;

// Checks a --json object field by field, so that a mistake names the field before any
// file is touched.
function tagsFromJson(value, source) {
  const fail = (message) => {
    throw new UsageError(`${source}: ${message}`);
  };
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail('must hold a JSON object');
  const tags = {};
  for (const [key, field] of Object.entries(value)) {
    if (texts.includes(key)) {
      if (typeof field !== 'string') fail(`"${key}" must be a string`);
    } else if (lists.includes(key)) {
      if (!Array.isArray(field) || !field.every((item) => typeof item === 'string')) {
        fail(`"${key}" must be an array of strings`);
      }
    } else if (key === 'year') {
      if (!isCount(field)) fail(`"year" must be a whole number from 0 to ${MAX_U32}`);
    } else if (positions.includes(key)) {
      const ok =
        field !== null &&
        typeof field === 'object' &&
        !Array.isArray(field) &&
        Object.entries(field).every(([part, n]) => (part === 'no' || part === 'of') && isCount(n));
      if (!ok) fail(`"${key}" must be an object like { "no": 3, "of": 12 }`);
    } else if (key === 'image') {
      fail(`"image" cannot be given here: use 'melotag cover set FILE IMAGE'`);
    } else {
      fail(`unknown field "${key}"`);
    }
    tags[key] = field;
  }
  return tags;
}

async function run(args, io) {
  const { values, positionals: files } = parseOptions(args, schema);
  if (values.help) return 'help';
  if (files.length === 0) throw new UsageError('no FILE given');

  const tagOptions = Object.keys(schema).filter((name) => !['set', 'remove', 'id3v2.3', 'help'].includes(name));
  if (values.set || values.remove || values['id3v2.3']) {
    const mixed = tagOptions.find((name) => values[name] !== undefined);
    if (mixed) throw new UsageError(`--${mixed} does not go with --set, --remove or --id3v2.3`);
    const changes = changesFrom(values.set ?? [], values.remove ?? []);
    const options = { id3v2Version: values['id3v2.3'] ? 3 : 4 };
    let failed = 0;
    for (const file of files) {
      try {
        await addon().writeMetadata(file, changes, options);
      } catch (error) {
        failed++;
        io.stderr.write(`${file}: ${error.message}\n`);
      }
    }
    return failed ? 1 : 0;
  }

  let tags = {};
  if (values.json !== undefined) {
    let text;
    try {
      text = (await readInput(values.json, io.stdin)).toString('utf8');
    } catch (error) {
      throw new UsageError(`cannot read ${values.json}: ${error.message}`);
    }
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      throw new UsageError(`${values.json}: ${error.message}`);
    }
    tags = tagsFromJson(parsed, values.json);
  }
  for (const key of texts) if (values[key] !== undefined) tags[key] = values[key];
  if (values.artist) tags.artists = values.artist;
  if (values['album-artist']) tags.albumArtists = values['album-artist'];
  if (values.year !== undefined) {
    if (!/^\d+$/.test(values.year) || Number(values.year) > MAX_U32) {
      throw new UsageError(`--year must be a whole number from 0 to ${MAX_U32}, not '${values.year}'`);
    }
    tags.year = Number(values.year);
  }
  for (const key of positions) if (values[key] !== undefined) tags[key] = parsePosition(values[key], `--${key}`);
  if (values.json === undefined && Object.keys(tags).length === 0) {
    throw new UsageError('nothing to write: give a field option or --json');
  }

  let failed = 0;
  for (const file of files) {
    try {
      await addon().writeTags(file, tags);
    } catch (error) {
      failed++;
      io.stderr.write(`${file}: ${error.message}\n`);
    }
  }
  return failed ? 1 : 0;
}

module.exports = { run, tagsFromJson, changesFrom };
