'use strict';
// The melotag command line, run as a child process: output shapes, exit codes, the
// recursive walk and its progress bar, and every changing command checked through the API.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addon, tmpFile, tmpCopy, sha256, png, jpeg, hasTool } = require('./helpers');

const bin = path.join(__dirname, '..', 'bin', 'melotag.js');
const sample = fs.readFileSync(path.join(__dirname, '..', 'samples', 'sample.mp3'));

function melotag(args, options = {}) {
  const result = spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8', ...options });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

// What `read` prints for a file: the API's tags with the cover's bytes shown as their size.
async function shownTags(file) {
  const tags = await addon.readTags(file);
  if (!tags.image) return tags;
  const { data, ...image } = tags.image;
  return { ...tags, image: { ...image, size: data.length } };
}

test('--help for each command goes to stdout with status 0', () => {
  const cases = [
    [['--help'], 'Usage: melotag <command>'],
    [['help'], 'Usage: melotag <command>'],
    [['read', '--help'], 'Usage: melotag read'],
    [['help', 'read'], 'Usage: melotag read'],
    [['info', '--help'], 'Usage: melotag info'],
    [['chapters', '--help'], 'Usage: melotag chapters'],
    [['help', 'info'], 'Usage: melotag info'],
    [['write', '-h'], 'Usage: melotag write'],
    [['clear', '--help'], 'Usage: melotag clear'],
    [['cover', '--help'], 'Usage: melotag cover get'],
    [['cover', 'get', '--help'], 'Usage: melotag cover get'],
  ];
  for (const [args, start] of cases) {
    const { code, stdout, stderr } = melotag(args);
    assert.equal(code, 0, args.join(' '));
    assert.ok(stdout.startsWith(start), args.join(' '));
    assert.equal(stderr, '');
  }
});

test('wrong usage exits with 2, says what is wrong and leaves the file alone', () => {
  const file = tmpFile(sample, 'usage.mp3');
  const before = sha256(fs.readFileSync(file));
  const json = (value) => tmpFile(typeof value === 'string' ? value : JSON.stringify(value), 'tags.json');
  const cases = [
    [[], /^Usage: melotag <command>/],
    [['frob'], /^melotag: unknown command 'frob'\nRun 'melotag --help' for usage\.\n$/],
    [['read'], /^melotag read: no FILE given\n/],
    [['read', '--bogus', file], /^melotag read: unknown option --bogus\n/],
    [['read', '--all', file], /--all goes with --recursive/],
    [['info'], /^melotag info: no FILE given\n/],
    [['info', '-r'], /^melotag info: no DIR given\n/],
    [['info', '--full', file], /^melotag info: unknown option --full\n/],
    [['read', '-r', '--jobs', 'many', file], /--jobs must be a whole number/],
    [['read', '-r', '--jobs', '0', file], /--jobs must be a whole number from 1 to 4294967295, not '0'/],
    [['write', file], /nothing to write/],
    [['write', '--title', 'x'], /no FILE given/],
    [['write', file, '--title'], /option --title needs a value/],
    [['write', file, '--title', 'a', '--title', 'b'], /--title is given more than once/],
    [['write', file, '--year', '20x4'], /--year must be a whole number from 0 to 4294967295, not '20x4'/],
    [['write', file, '--year', '4294967296'], /--year must be a whole number/],
    [['write', file, '--track', '3/'], /--track must look like 3, 3\/12 or \/12, not '3\/'/],
    [['write', file, '--disc', 'one'], /--disc must look like/],
    [['write', file, '--json', path.join(os.tmpdir(), 'no-such-melotag.json')], /cannot read .*no-such-melotag\.json/],
    [['write', file, '--json', json('{')], /tags\.json: .*JSON/],
    [['write', file, '--json', json([1])], /must hold a JSON object/],
    [['write', file, '--json', json({ title: 5 })], /"title" must be a string/],
    [['write', file, '--json', json({ artists: 'A' })], /"artists" must be an array of strings/],
    [['write', file, '--json', json({ year: -1 })], /"year" must be a whole number/],
    [['write', file, '--json', json({ track: { no: 3, total: 12 } })], /"track" must be an object like/],
    [['write', file, '--json', json({ artist: 'A' })], /unknown field "artist"/],
    [['write', file, '--json', json({ image: {} })], /use 'melotag cover set FILE IMAGE'/],
    [['cover'], /melotag cover: missing the action/],
    [['cover', 'put', file, 'x'], /unknown action 'put'/],
    [['cover', 'get', file], /cover get takes FILE OUT/],
    [['cover', 'set', file, 'a', 'b'], /cover set takes FILE IMAGE/],
  ];
  for (const [args, message] of cases) {
    const { code, stdout, stderr } = melotag(args);
    assert.equal(code, 2, args.join(' '));
    assert.match(stderr, message, args.join(' '));
    assert.equal(stdout, '', args.join(' '));
  }
  assert.equal(sha256(fs.readFileSync(file)), before);
});

test('read prints one tags object, an array for several files, NDJSON on request', async () => {
  const file = tmpFile(sample, 'one.mp3');
  const missing = path.join(os.tmpdir(), 'melotag-missing.mp3');
  const expected = await shownTags(file);
  assert.ok(expected.image, 'the sample has a cover');

  const one = melotag(['read', file]);
  assert.equal(one.code, 0);
  assert.deepEqual(JSON.parse(one.stdout), expected);

  const error = { message: 'Failed to open file: No such file or directory (os error 2)', code: 'GenericFailure' };
  const several = melotag(['read', file, missing]);
  assert.equal(several.code, 1);
  assert.deepEqual(JSON.parse(several.stdout), [{ file, tags: expected }, { file: missing, error }]);
  assert.equal(several.stderr, `${missing}: ${error.message}\n`);

  const ndjson = melotag(['read', '--ndjson', file, missing]);
  assert.equal(ndjson.code, 1);
  const lines = ndjson.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(lines.sort((a, b) => a.file.localeCompare(b.file)), [{ file: missing, error }, { file, tags: expected }]);

  const dir = melotag(['read', path.dirname(file)]);
  assert.equal(dir.code, 1);
  assert.match(dir.stderr, /is a directory \(add --recursive/);
});

test('info prints the properties and tag types; read --properties adds them to the tags', async () => {
  const file = tmpFile(sample, 'info.mp3');
  const missing = path.join(os.tmpdir(), 'melotag-missing.mp3');
  const { properties, tagTypes } = await addon.readMetadata(file);
  assert.ok(properties.duration > 0 && tagTypes.length > 0, 'the sample has properties and a tag');
  const info = { properties, tagTypes };
  const tags = await shownTags(file);
  const error = { message: 'Failed to open file: No such file or directory (os error 2)', code: 'GenericFailure' };

  const cases = [
    [['info', file], 0, info],
    [['info', file, missing], 1, [{ file, ...info }, { file: missing, error }]],
    [['read', '--properties', file], 0, { properties, tagTypes, tags }],
    [['read', '--properties', file, missing], 1, [{ file, properties, tagTypes, tags }, { file: missing, error }]],
  ];
  for (const [args, code, expected] of cases) {
    const run = melotag(args);
    assert.equal(run.code, code, args.join(' '));
    assert.deepEqual(JSON.parse(run.stdout), expected, args.join(' '));
  }
  const ndjson = melotag(['info', '--ndjson', missing, file]);
  const lines = ndjson.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(lines.sort((a, b) => a.file.localeCompare(b.file)), [{ file: missing, error }, { file, ...info }]);
});

test('chapters prints the chapters, writes a JSON list (also the shape it prints) and removes them', async () => {
  const file = tmpFile(fs.readFileSync(path.join(__dirname, 'fixtures', 'chapters', 'plain.mp3')), 'chapters.mp3');
  const list = path.join(os.tmpdir(), `melotag-chapters-${process.pid}.json`);
  fs.writeFileSync(list, JSON.stringify([{ start: 0, title: 'One' }, { start: 1.5, end: 2, title: 'Two', url: 'https://example.org' }]));
  try {
    assert.deepEqual(melotag(['chapters', '--set', list, '--id3v2.3', file]), { code: 0, stdout: '', stderr: '' });
    const record = await addon.readMetadata(file);
    assert.equal(record.tagTypes[0], 'ID3v2.3');
    const shown = melotag(['chapters', file]);
    assert.deepEqual(JSON.parse(shown.stdout), { chapterFormat: 'ID3v2', chapters: record.chapters });
    assert.deepEqual(record.chapters.map((c) => [c.start, c.end, c.title]), [[0, 1.5, 'One'], [1.5, 2, 'Two']]);
    // What it printed goes back in from standard input unchanged.
    assert.equal(melotag(['chapters', '--set', '-', file], { input: shown.stdout }).code, 0);
    assert.deepEqual((await addon.readMetadata(file)).chapters, record.chapters);
    assert.equal(melotag(['chapters', '--remove', file]).code, 0);
    assert.deepEqual(JSON.parse(melotag(['chapters', file]).stdout), { chapters: [] });
  } finally {
    fs.rmSync(list, { force: true });
  }
  const cases = [
    [['chapters', '--set', '-', file], '[{ "title": "no start" }]', 2, /^melotag chapters: Missing field `start` on chapters\[0\]\n/],
    [['chapters', '--set', '-', file], '"text"', 2, /must hold an array of chapters/],
    [['chapters', '--set', '-', '--remove', file], '[]', 2, /--set and --remove do not go together/],
    [['chapters', '--mp4', 'nero', file], '', 2, /--mp4 goes with --set or --remove/],
    [['chapters', '--remove', path.join(__dirname, 'fixtures', 'chapters', 'markers.wma')], '', 1,
      /markers\.wma: ASF files keep these chapters as ASF markers, which are read only\n$/],
  ];
  for (const [args, input, code, stderr] of cases) {
    const run = melotag(args, { input });
    assert.equal(run.code, code, args.join(' '));
    assert.match(run.stderr, stderr, args.join(' '));
  }
});

// A small library: audio in nested folders, a file that is no audio, one that is not
// audio by name, and a link back to the top that must not be walked twice.
const libraries = [];
test.after(() => libraries.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

function library() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-lib-'));
  libraries.push(root);
  const put = (name, bytes) => {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), bytes);
    return path.join(root, name);
  };
  const audio = [put('A/01.mp3', sample), put('A/B/02.MP3', sample), put('C/03.mp3', sample), put('z.mp3', sample)];
  const broken = put('A/broken.mp3', Buffer.from('not audio at all'));
  const notes = put('A/notes.txt', 'liner notes');
  fs.symlinkSync(root, path.join(root, 'A', 'loop'));
  return { root, audio, broken, notes };
}

test('read --recursive walks a library once, in name order, and reports the files that fail', () => {
  const { root, audio, broken, notes } = library();
  const walkOrder = [...audio, broken].sort();

  const run = melotag(['read', '-r', '--ndjson', '--jobs', '1', root]);
  assert.equal(run.code, 1);
  const lines = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
  // One call in flight at a time: lines come in walk order.
  assert.deepEqual(lines.map((line) => line.file), walkOrder);
  assert.deepEqual(lines.find((line) => line.file === broken).error, { message: 'Failed to read audio file', code: 'GenericFailure' });
  assert.ok(lines.filter((line) => line.file !== broken).every((line) => line.tags.title));
  // Not a terminal: no progress bar, only the failure.
  assert.equal(run.stderr, `${broken}: Failed to read audio file\n`);

  const array = melotag(['read', '--recursive', root]);
  assert.deepEqual(JSON.parse(array.stdout).map((entry) => entry.file), walkOrder);

  const all = melotag(['read', '-r', '--all', '--ndjson', root]);
  const files = all.stdout.trim().split('\n').map((line) => JSON.parse(line).file);
  assert.deepEqual(files.sort(), [...walkOrder, notes].sort());

  const clean = melotag(['read', '-r', '--ndjson', path.join(root, 'C')]);
  assert.equal(clean.code, 0);
  assert.equal(clean.stderr, '');

  // info walks the same way.
  const info = melotag(['info', '-r', '--ndjson', '--jobs', '1', root]);
  assert.equal(info.code, 1);
  const infoLines = info.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(infoLines.map((line) => line.file), walkOrder);
  assert.ok(infoLines.filter((line) => line.file !== broken).every((line) => line.properties.container === 'MPEG'));
  assert.equal(info.stderr, `${broken}: Failed to read audio file\n`);
});

test('read --recursive reads each file once across all its roots', () => {
  // A/loop links back to the top, so every root below reaches all five files.
  const { root, audio, broken } = library();
  const linkDir = path.join(root, 'links');
  fs.mkdirSync(linkDir);
  fs.symlinkSync(path.join(root, 'A'), path.join(linkDir, 'to-A'));
  fs.symlinkSync(audio[2], path.join(linkDir, 'same-as-03.mp3'));
  const identity = (file) => { const st = fs.statSync(file); return `${st.dev}:${st.ino}`; };
  const expected = new Set([...audio, broken].map(identity));
  for (const roots of [[path.join(root, 'A'), linkDir], [root, path.join(root, 'A')], [audio[0], root, audio[0]]]) {
    const run = melotag(['read', '-r', '--ndjson', ...roots]);
    const files = run.stdout.trim().split('\n').map((line) => JSON.parse(line).file);
    assert.equal(files.length, expected.size, `a file read twice for ${roots.join(' ')}`);
    assert.deepEqual(new Set(files.map(identity)), expected, roots.join(' '));
  }
});

test('read --recursive draws a progress bar when stderr is a terminal', { skip: !hasTool('script') }, () => {
  const { root, broken } = library();
  const out = path.join(root, 'out.ndjson');
  const command = [process.execPath, bin, 'read', '-r', '--ndjson', root].map((arg) => `'${arg}'`).join(' ');
  // script gives the command a terminal; its stdout goes to a file.
  const result = spawnSync('script', ['-qec', `${command} > '${out}'`, '/dev/null'], { encoding: 'utf8' });
  const screen = result.stdout;
  assert.match(screen, /\[[#.]+\] \d+\/5 files +\d+\/s +\d+ failed/);
  assert.match(screen, new RegExp(`${broken.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: Failed to read audio file`));
  assert.match(screen, /5 files in [\d.]+ s \(\d+ files\/s\), 1 failed/);
  assert.equal(fs.readFileSync(out, 'utf8').trim().split('\n').length, 5);

  const quiet = spawnSync('script', ['-qec', `${command} --no-progress > '${out}'`, '/dev/null'], { encoding: 'utf8' });
  assert.doesNotMatch(quiet.stdout, /files\/s/);
});

test('write sets fields from options and --json, clear removes the tag', async () => {
  const file = tmpFile(sample, 'write.mp3');
  const before = await addon.readTags(file);
  const written = melotag(['write', file, '--title', 'New title', '--artist', 'A', '--artist', 'B', '--album', '',
    '--year', '1999', '--genre', 'Jazz', '--track', '5/9', '--disc', '/3', '--album-artist', 'X', '--comment', 'c']);
  assert.equal(written.code, 0, written.stderr);
  assert.equal(written.stdout + written.stderr, '');
  assert.deepEqual(await addon.readTags(file), {
    ...before, title: 'New title', artists: ['A', 'B'], album: '', year: 1999, genre: 'Jazz',
    track: { no: 5, of: 9 }, disc: { ...before.disc, of: 3 }, albumArtists: ['X'], comment: 'c',
  });

  const json = tmpFile(JSON.stringify({ title: 'from json', genre: 'Rock', track: { no: 1 }, albumArtists: ['Y', 'Z'] }), 't.json');
  assert.equal(melotag(['write', file, '--json', json, '--genre', 'Blues']).code, 0);
  const viaJson = await addon.readTags(file);
  assert.deepEqual([viaJson.title, viaJson.genre, viaJson.track, viaJson.albumArtists], ['from json', 'Blues', { no: 1, of: 9 }, ['Y', 'Z']]);

  const stdin = melotag(['write', file, '--json', '-'], { input: '{"comment":"piped"}' });
  assert.equal(stdin.code, 0, stdin.stderr);
  assert.equal((await addon.readTags(file)).comment, 'piped');

  const second = tmpFile(sample, 'second.mp3');
  const missing = path.join(os.tmpdir(), 'melotag-missing.mp3');
  const many = melotag(['write', file, missing, second, '--title', 'both']);
  assert.equal(many.code, 1);
  assert.equal(many.stderr, `${missing}: Failed to open file: No such file or directory (os error 2)\n`);
  assert.equal((await addon.readTags(second)).title, 'both');

  assert.equal(melotag(['clear', file]).code, 0);
  assert.deepEqual(await addon.readTags(file), {});
  const broken = tmpFile(Buffer.from('no audio'), 'broken.mp3');
  assert.deepEqual(melotag(['clear', broken]), { code: 1, stdout: '', stderr: `${broken}: Failed to read audio file\n` });
});

test('cover get and cover set move the front cover in and out of files', async () => {
  const file = tmpFile(sample, 'cover.mp3');
  const out = path.join(path.dirname(file), 'cover-out.bin');
  const original = await addon.readCoverImageFromFile(file);

  assert.equal(melotag(['cover', 'get', file, out]).code, 0);
  assert.deepEqual(fs.readFileSync(out), original);

  const picture = tmpFile(png, 'cover.png');
  assert.equal(melotag(['cover', 'set', file, picture]).code, 0);
  assert.deepEqual(await addon.readCoverImageFromFile(file), png);
  assert.equal((await addon.readTags(file)).image.mimeType, 'image/png');

  const piped = melotag(['cover', 'set', file, '-'], { input: jpeg, encoding: 'buffer' });
  assert.equal(piped.code, 0);
  const toStdout = spawnSync(process.execPath, [bin, 'cover', 'get', file, '-']);
  assert.equal(toStdout.status, 0);
  assert.deepEqual(toStdout.stdout, jpeg);

  assert.equal(melotag(['clear', file]).code, 0);
  assert.deepEqual(melotag(['cover', 'get', file, out]), { code: 1, stdout: '', stderr: `${file}: no front cover\n` });
  const missing = melotag(['cover', 'set', file, path.join(path.dirname(file), 'no-such.png')]);
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /no-such\.png: ENOENT/);
});

test('write --set/--remove reach any field or native key; read --full prints the whole record', async () => {
  const file = tmpFile(sample, 'full.mp3');
  const set = melotag(['write', file, '--id3v2.3', '--set', 'composers=A, B', '--set', 'composers=C',
    '--set', 'musicbrainz.albumId=mb', '--set', 'track=2/9', '--set', 'compilation=1', '--set', 'TXXX:MOOD=calm',
    '--set', 'bpm=120']);
  assert.deepEqual(set, { code: 0, stdout: '', stderr: '' });
  let record = await addon.readMetadata(file);
  assert.ok(record.tagTypes.includes('ID3v2.3'));
  // ID3v2.3 joins several values with '/', and a '/' in 2.3 text reads back as part of it.
  assert.deepEqual(record.fields.composers, ['A, B/C']);
  assert.deepEqual([record.fields.musicbrainz.albumId, record.fields.track, record.fields.compilation, record.fields.bpm],
    ['mb', { no: 2, of: 9 }, true, 120]);
  assert.ok(record.native.some((n) => n.key === 'TXXX:MOOD' && n.value === 'calm'));

  assert.equal(melotag(['write', file, '--remove', 'composers', '--remove', 'TXXX:MOOD']).code, 0);
  record = await addon.readMetadata(file);
  assert.equal(record.fields.composers, undefined);
  assert.ok(!record.native.some((n) => n.key === 'TXXX:MOOD'));
  assert.ok(record.tagTypes.includes('ID3v2.4'), 'without --id3v2.3 the tag is written as 2.4');

  const shown = JSON.parse(melotag(['read', '--full', file]).stdout);
  assert.deepEqual(shown.fields, JSON.parse(JSON.stringify(record.fields)));
  assert.deepEqual(shown.pictures, record.pictures.map(({ data, ...p }) => p));
  assert.ok(shown.pictures.every((p) => typeof p.size === 'number' && !('data' in p)));

  for (const [args, message] of [
    [['write', file, '--set', 'bpm=fast'], /--set bpm must be a whole number/],
    [['write', file, '--set', 'nothing'], /--set takes KEY=VALUE, not 'nothing'/],
    [['write', file, '--title', 'x', '--set', 'album=y'], /--title does not go with --set/],
    [['cover', 'get', '--type', 'sideways', file, 'x'], /unknown picture type 'sideways'/],
    [['write', file, '--set', 'albumartits=x'], /--set: unknown field 'albumartits'; the fields are acoustId, album, albumArtistSort, albumArtists, .*musicbrainz\.albumId/],
    [['write', file, '--remove', 'musicbrainz.albumid2'], /--remove: unknown field 'musicbrainz.albumid2'/],
  ]) {
    const result = melotag(args);
    assert.equal(result.code, 2, args.join(' '));
    assert.match(result.stderr, message);
  }
});

test('write --set takes the field names in any case, and list fields by their singular', async () => {
  const file = tmpCopy('mp4/plain.m4a');
  const result = melotag(['write', file, '--set', 'albumartist=X', '--set', 'Title=T', '--set', 'MUSICBRAINZ.ALBUMID=mb',
    '--set', 'composer=C1', '--set', 'composer=C2', '--set', '----:com.apple.iTunes:MOOD=calm']);
  assert.deepEqual(result, { code: 0, stdout: '', stderr: '' });
  const { fields, native } = await addon.readMetadata(file);
  assert.deepEqual([fields.albumArtists, fields.title, fields.musicbrainz.albumId, fields.composers], [['X'], 'T', 'mb', ['C1', 'C2']]);
  assert.ok(native.some((n) => n.key === '----:com.apple.iTunes:MOOD' && n.value === 'calm'));
});

test('--help names every container', () => {
  const { stdout } = melotag(['--help']);
  const names = ['MP3', 'AAC', 'FLAC', 'Ogg Vorbis', 'Opus', 'Speex', 'Ogg FLAC', 'MP4', "Monkey's Audio", 'Musepack',
    'WavPack', 'WAV', 'AIFF', 'DSF', 'DSDIFF', 'ASF', 'Matroska/WebM'];
  for (const name of names) assert.ok(stdout.replace(/\s+/g, ' ').includes(name), name);
});

test('cover --type back sets and gets the back cover and keeps the front one', async () => {
  const file = tmpFile(sample, 'back.mp3');
  const front = await addon.readCoverImageFromFile(file);
  const picture = tmpFile(png, 'back.png');
  assert.equal(melotag(['cover', 'set', '--type', 'back', file, picture]).code, 0);
  const { pictures } = await addon.readMetadata(file);
  assert.deepEqual(pictures.map((p) => p.type), ['front cover', 'back cover']);
  assert.deepEqual(await addon.readCoverImageFromFile(file), front);
  const out = path.join(path.dirname(file), 'back-out.bin');
  assert.equal(melotag(['cover', 'get', '--type', 'back', file, out]).code, 0);
  assert.deepEqual(fs.readFileSync(out), png);
  assert.deepEqual(melotag(['cover', 'get', '--type', 'artist', file, out]), { code: 1, stdout: '', stderr: `${file}: no artist\n` });
});

test('the command line knows every field of the README table with its kind', () => {
  const { kindOf } = require('../bin/cli/fields');
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const rows = [...readme.matchAll(/^\| `([a-zA-Z.]+)` \| (text|list|number|\{ no, of \}|boolean) \| `/gm)];
  assert.ok(rows.length > 60);
  const kinds = { text: 'text', list: 'list', number: 'number', '{ no, of }': 'position', boolean: 'boolean' };
  assert.deepEqual(new Map(rows.map((m) => [m[1], kinds[m[2]]])), kindOf);
});
