'use strict';
// readMetadata's fields, pictures and native items and writeMetadata, per container family:
// every field of the README's field table written, read back by melotag and by mutagen at
// the item the table names (ID3v2.4 and 2.3); several values stay apart; null removes;
// other items survive; pictures keep their order; files tagged by other tools read in.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addon, fixture, readFixture, tmpCopy, python, needs, png, jpeg } = require('./helpers');

// The field table as the README documents it.
const table = fs
  .readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8')
  .split('\n')
  .filter((line) => /^\| `[a-zA-Z.]+` \| (text|list|number|\{ no, of \}|boolean) \|/.test(line))
  .map((line) => line.split(' | ').map((cell) => cell.replace(/^\|? ?`?|`? ?\|?$/g, '')))
  .filter((cells) => cells.length === 9)
  .map((cells) => {
    const [name, kind, id3v24, id3v23, ape, vorbis, mp4, asf, matroska] = cells.map((c) => (c === '—' ? '' : c));
    return { name, kind, keys: { id3v24, id3v23, ape, vorbis, mp4, asf, matroska } };
  });

function sample(row, index) {
  switch (row.kind) {
    case 'text':
      if (row.name === 'date') return '2021-07-04';
      if (row.name === 'originalDate') return '1999-02-03';
      if (row.name === 'website') return `https://example.org/${row.name}`;
      return `v ${row.name} é`;
    case 'list':
      return [`one, ${row.name}`, `two ${row.name}`];
    case 'number':
      return { year: 2021, originalYear: 1999, rating: 4 }[row.name] ?? index + 1;
    case '{ no, of }':
      return { no: index, of: index + 10 };
    default:
      return true;
  }
}

function setPath(target, name, value) {
  const [group, field] = name.includes('.') ? name.split('.') : [null, name];
  if (group) (target[group] ??= {})[field] = value;
  else target[name] = value;
}

function getPath(source, name) {
  const [group, field] = name.includes('.') ? name.split('.') : [null, name];
  return group ? source[group]?.[field] : source[name];
}

const everyField = {};
table.forEach((row, i) => setPath(everyField, row.name, sample(row, i)));

// What mutagen finds in the file: key -> list of texts, with each format's keys as the
// table writes them (APE and Vorbis keys upper-cased, ID3v2 people lists per role).
const dump = String.raw`
import sys, json, io, mutagen
from mutagen.id3 import ID3
kind, name = sys.argv[1], sys.argv[2]
out = {}
def add(k, v): out.setdefault(k, []).append(v)
if kind.startswith('id3'):
    # The tag as stored (no conversion to 2.4), wherever the container keeps it.
    data = open(name, 'rb').read()
    tags = ID3(io.BytesIO(data[data.find(b'ID3' + bytes([int(kind[-1])])):]), translate=(kind == 'id3v24'))
    out['version'] = [str(tags.version[1])]
    for f in tags.values():
        fid = f.FrameID
        if fid == 'APIC': continue
        if fid == 'TXXX':
            for t in f.text: add('TXXX:' + f.desc, str(t))
        elif fid in ('COMM', 'USLT'):
            key = fid + (':' + f.desc if f.desc else '')
            add(key, f.text if fid == 'USLT' else '/'.join(str(t) for t in f.text))
        elif fid == 'UFID': add('UFID:' + f.owner, f.data.decode())
        elif fid == 'POPM': add('POPM', str(f.rating))
        elif fid in ('TIPL', 'IPLS', 'TMCL'):
            for role, person in f.people: add(fid + ':' + role, person)
        elif fid.startswith('W'): add(fid, f.url)
        elif hasattr(f, 'text'):
            for t in f.text: add(fid, str(t))
else:
    f = mutagen.File(name)
    tags = f.tags
    if kind == 'mp4':
        for k, vs in tags.items():
            if k == 'covr': continue
            for v in (vs if isinstance(vs, list) else [vs]):
                if isinstance(v, tuple): add(k, '%d/%d' % v)
                elif isinstance(v, bool): add(k, '1' if v else '0')
                elif isinstance(v, bytes): add(k, v.decode())
                else: add(k, str(v))
    elif kind == 'asf':
        for k, vs in tags.items():
            if k == 'WM/Picture': continue
            for v in vs: add(k, str(v))
    elif kind == 'ape':
        for k, v in tags.items():
            if v.kind == 0: out.setdefault(k.upper(), []).extend(list(v))
    else:
        for k, v in tags: add(k.upper(), v)
print(json.dumps(out))
`;

function stored(kind, file) {
  return python(dump, kind, file);
}

// The texts the table's key should hold for a value, in mutagen's terms.
function expectedItems(format, row, value) {
  const key = row.keys[format];
  const v23 = format === 'id3v23';
  const join = (texts) => (v23 && !key.startsWith('IPLS') ? [texts.join('/')] : texts);
  if (row.kind === '{ no, of }') {
    if (format === 'vorbis') return { [key]: [String(value.no)], [key.replace('NUMBER', 'TOTAL')]: [String(value.of)] };
    if (format === 'asf') return { [key]: [String(value.no)], [key === 'WM/TrackNumber' ? 'TrackTotal' : 'DiscTotal']: [String(value.of)] };
    return { [format === 'ape' ? key.toUpperCase() : key]: [`${value.no}/${value.of}`] };
  }
  if (key === 'TYER+TDAT+TIME') return { TYER: ['2021'], TDAT: ['0407'] };
  if (key === 'TORY') return { TORY: ['1999'] };
  if (key === 'POPM') return { POPM: ['196'] };
  // Musicians without an instrument: role and name pairs with an empty role.
  if (key === 'TMCL' || key === 'IPLS') return { [`${key}:`]: value };
  if (key.endsWith('#1') || key.endsWith('#2')) return null;  // checked as the pair below
  const upper = format === 'ape' || format === 'vorbis' ? key.toUpperCase() : key;
  const texts = row.kind === 'list' ? value : row.kind === 'boolean' ? ['1'] : [String(value)];
  return { [upper]: row.kind === 'list' ? join(texts) : texts };
}

const families = [
  { name: 'MPEG, ID3v2.4', file: 'mpeg/plain.mp3', format: 'id3v24', options: {} },
  { name: 'MPEG, ID3v2.3', file: 'mpeg/plain.mp3', format: 'id3v23', options: { id3v2Version: 3 } },
  { name: 'WAV, ID3v2.3', file: 'iff/plain.wav', format: 'id3v23', options: { id3v2Version: 3 } },
  { name: 'AIFF, ID3v2.4', file: 'iff/plain.aiff', format: 'id3v24', options: {} },
  { name: 'AAC, ID3v2.3', file: 'mpeg/plain.aac', format: 'id3v23', options: { id3v2Version: 3 } },
  { name: 'WavPack, APE', file: 'ape/plain.wv', format: 'ape', options: {} },
  { name: 'FLAC, Vorbis Comment', file: 'vorbis/plain.flac', format: 'vorbis', options: {} },
  { name: 'Ogg Vorbis, Vorbis Comment', file: 'vorbis/plain.ogg', format: 'vorbis', options: {} },
  { name: 'MP4', file: 'mp4/plain.m4a', format: 'mp4', options: {} },
  { name: 'ASF', file: 'asf/plain.wma', format: 'asf', options: {} },
];

for (const family of families) {
  test(`${family.name}: every field written, read back by melotag and by mutagen where the table puts it`, needs('mutagen'), async () => {
    const file = tmpCopy(family.file);
    // Only the fields the format has an item for: the others are refused, naming the field.
    const held = {};
    table.forEach((row, i) => row.keys[family.format] && setPath(held, row.name, sample(row, i)));
    const missing = table.find((row) => !row.keys[family.format]);
    if (missing) {
      const prefix = { mp4: 'Mp4', asf: 'Asf' }[family.format];
      await assert.rejects(addon.writeMetadata(file, { fields: everyField }, family.options), {
        message: `Failed to write audio to buffer: ${prefix}: the format has no item for the field \`${missing.name}\``,
      });
    }
    await addon.writeMetadata(file, { fields: held }, family.options);
    const { fields, tagTypes } = await addon.readMetadata(file);
    if (family.format.startsWith('id3')) assert.ok(tagTypes.includes(family.format === 'id3v23' ? 'ID3v2.3' : 'ID3v2.4'));
    const items = stored(family.format, file);
    if (family.format === 'id3v23') assert.deepEqual(items.version, ['3']);
    const dateKey = table.find((row) => row.name === 'date').keys[family.format];
    table.forEach((row, i) => {
      const key = row.keys[family.format];
      const value = sample(row, i);
      const read = getPath(fields, row.name);
      if (!key) return assert.equal(read, undefined, row.name);
      if (row.name === 'year' && (key === dateKey || key === 'TYER')) return assert.equal(read, 2021, row.name);
      let expected = family.format === 'id3v23' && row.name === 'originalDate' ? '1999' : value;
      // 2.3 joins several values with '/' and reads the joined text back whole; its people
      // list (IPLS) keeps each name apart.
      if (family.format === 'id3v23' && row.kind === 'list' && !key.startsWith('IPLS')) expected = [value.join('/')];
      assert.deepEqual(read, expected, `${row.name} read back`);
      const items23 = expectedItems(family.format, row, value);
      for (const [k, texts] of Object.entries(items23 ?? {})) assert.deepEqual(items[k], texts, `${row.name} at ${k}`);
    });
    const movement = table.find((row) => row.name === 'movementNumber').keys[family.format];
    if (movement.endsWith('#1')) {
      const number = fields.movementNumber;
      assert.deepEqual(items[movement.slice(0, -2)], [`${number}/${fields.movementTotal}`]);
    }
  });
}

test('several values round-trip apart, null removes, other items survive', needs('mutagen'), async () => {
  for (const family of families) {
    const file = tmpCopy(family.file);
    const keep = { id3v24: 'TXXX:KEEP', id3v23: 'TXXX:KEEP', ape: 'Keep', vorbis: 'KEEP', mp4: '----:com.apple.iTunes:KEEP', asf: 'Keep' }[family.format];
    const fields = { composers: ['Earth, Wind & Fire', 'B'], genres: ['Rock', 'Jazz'], title: 'T' };
    await addon.writeMetadata(file, { fields, native: [{ key: keep, value: 'kept' }] }, family.options);
    let read = await addon.readMetadata(file);
    const whole = (list) => (family.format === 'id3v23' ? [list.join('/')] : list);
    assert.deepEqual(read.fields.composers, whole(fields.composers), family.name);
    assert.deepEqual(read.fields.genres, whole(fields.genres), family.name);
    await addon.writeMetadata(file, { fields: { composers: null, title: null } }, family.options);
    read = await addon.readMetadata(file);
    assert.equal(read.fields.composers, undefined, family.name);
    assert.equal(read.fields.title, undefined, family.name);
    assert.deepEqual(read.fields.genres, whole(fields.genres), `${family.name}: an absent field is kept`);
    assert.ok(read.native.some((item) => item.key === keep && item.value === 'kept'), `${family.name}: ${JSON.stringify(read.native)}`);
    const items = stored(family.format, file);
    const keepKey = family.format === 'ape' || family.format === 'vorbis' ? keep.toUpperCase() : keep;
    assert.deepEqual(items[keepKey], ['kept'], family.name);
    const nativeRemoved = await addon.writeMetadataToBuffer(fs.readFileSync(file), { native: [{ key: keep, value: null }] }, family.options);
    const after = await addon.readMetadataFromBuffer(nativeRemoved);
    assert.ok(!after.native.some((item) => item.key === keep), family.name);
  }
});

test('pictures: several types in order, read by melotag and mutagen; removing one keeps the others', needs('mutagen'), async () => {
  const pictures = [
    { type: 'front cover', data: png, description: 'front' },
    { type: 'back cover', data: jpeg, description: 'back' },
    { type: 'artist', data: png, description: 'artist' },
  ];
  const listed = String.raw`
import sys, json, mutagen
from mutagen.id3 import ID3
f = mutagen.File(sys.argv[1])
if isinstance(f.tags, ID3): out = [[p.type, p.desc, p.mime] for p in f.tags.getall('APIC')]
elif hasattr(f, 'pictures'): out = [[p.type, p.desc, p.mime] for p in f.pictures]
else: out = [[3 if i == 0 else 0, '', ''] for i, _ in enumerate(f.tags.get('covr', []))]
print(json.dumps(out))`;
  for (const file of ['mpeg/plain.mp3', 'vorbis/plain.flac', 'mp4/plain.m4a']) {
    const copy = tmpCopy(file);
    await addon.writeMetadata(copy, { pictures });
    const read = await addon.readMetadata(copy);
    const mp4 = file.endsWith('.m4a');
    const types = mp4 ? ['front cover', 'other', 'other'] : pictures.map((p) => p.type);
    assert.deepEqual(read.pictures.map((p) => p.type), types, file);
    assert.deepEqual(read.pictures.map((p) => p.mimeType), ['image/png', 'image/jpeg', 'image/png'], file);
    assert.deepEqual(read.pictures[1].data, jpeg, file);
    assert.equal(read.pictures[0].width, 1, file);
    if (!mp4) assert.deepEqual(read.pictures.map((p) => p.description), ['front', 'back', 'artist'], file);
    const theirs = python(listed, copy);
    assert.deepEqual(theirs.map((p) => p[0]), mp4 ? [3, 0, 0] : [3, 4, 8], file);
    // Without the bytes: the same list, sizes only.
    const light = await addon.readMetadata(copy, { pictures: false });
    assert.deepEqual(light.pictures.map((p) => [p.type, p.size, 'data' in p]), read.pictures.map((p) => [p.type, p.data.length, false]));
    // Removing the back cover keeps the other two, in order.
    await addon.writeMetadata(copy, { pictures: read.pictures.filter((p, i) => i !== 1) });
    const left = await addon.readMetadata(copy);
    assert.equal(left.pictures.length, 2, file);
    assert.deepEqual(left.pictures[1].data, png, file);
    if (!mp4) assert.deepEqual(left.pictures.map((p) => p.type), ['front cover', 'artist'], file);
  }
});

test('a bad value is refused at once, naming its place, and nothing is written', async () => {
  const file = tmpCopy('mpeg/plain.mp3');
  const before = fs.readFileSync(file);
  const cases = [
    [{ fields: { composers: ['a', 42] } }, undefined, 'StringExpected', 'Expected a string, found Number 42 on fields.composers[1]'],
    [{ fields: { composers: 'a' } }, undefined, 'ArrayExpected', 'Expected an array, found String on fields.composers'],
    [{ fields: { bogus: 1 } }, undefined, 'InvalidArg', 'Unknown field `bogus` on fields'],
    [{ fields: { musicbrainz: { albumid: 'x' } } }, undefined, 'InvalidArg', 'Unknown field `albumid` on fields.musicbrainz'],
    [{ fields: { track: { no: -1 } } }, undefined, 'NumberExpected', 'Expected an unsigned 32-bit integer, found Number -1 on fields.track.no'],
    [{ fields: { compilation: 'yes' } }, undefined, 'BooleanExpected', 'Expected a boolean, found String on fields.compilation'],
    [{ pictures: [{ type: 'cover', data: png }] }, undefined, 'InvalidArg', "Unknown picture type 'cover' on pictures[0].type"],
    [{ pictures: [{ type: 'artist' }] }, undefined, 'InvalidArg', 'Missing field `data` on pictures[0]'],
    [{ native: [{ key: 'TXXX:A', value: 5 }] }, undefined, 'InvalidArg', 'Expected a string, a Buffer or null, found Number 5 on native[0].value'],
    [{}, { id3v2Version: 2 }, 'InvalidArg', 'Expected 3 or 4, found Number 2 on options.id3v2Version'],
    // Keys no argument object has: named, with the place they belong where there is one.
    [{ title: 'x' }, undefined, 'InvalidArg', 'Unknown key `title` on changes; fields go under changes.fields'],
    [{ musicbrainz: {} }, undefined, 'InvalidArg', 'Unknown key `musicbrainz` on changes; fields go under changes.fields'],
    [{ fields: {}, id3v2Version: 3 }, undefined, 'InvalidArg', 'Unknown key `id3v2Version` on changes; options go in the argument after the changes'],
    [{ fields: {}, tags: {} }, undefined, 'InvalidArg', 'Unknown key `tags` on changes; changes hold fields, pictures, native and chapters'],
    [{ pictures: [{ data: png }, { data: png, mime: 'image/png' }] }, undefined, 'InvalidArg', 'Unknown key `mime` on pictures[1]; the MIME type goes under mimeType'],
    [{ native: [{ key: 'TXXX:A', value: 'a', description: 'd' }] }, undefined, 'InvalidArg', 'Unknown key `description` on native[0]'],
    [{}, { id3v2version: 3 }, 'InvalidArg', 'Unknown key `id3v2version` on options'],
    [{}, { full: false }, 'InvalidArg', 'Unknown key `full` on options; `full` is an option of readMetadata'],
    [{}, { fields: {} }, 'InvalidArg', 'Unknown key `fields` on options; changes go in the argument before the options'],
  ];
  for (const [changes, options, code, message] of cases) {
    assert.throws(() => addon.writeMetadata(file, changes, options), (e) => {
      assert.equal(e.message, message);
      assert.equal(e.code, code);
      return true;
    });
  }
  assert.throws(() => addon.readMetadata(file, { pictures: 1 }), { code: 'BooleanExpected', message: 'Expected a boolean, found Number 1 on options.pictures' });
  for (const [options, message] of [
    [{ picture: false }, 'Unknown key `picture` on options'],
    [{ full: false, id3v2Version: 3 }, 'Unknown key `id3v2Version` on options; `id3v2Version` is an option of writeMetadata'],
  ]) {
    assert.throws(() => addon.readMetadata(file, options), { code: 'InvalidArg', message });
    assert.throws(() => addon.readMetadataFromBuffer(before, options), { code: 'InvalidArg', message });
  }
  // Inherited and symbol keys are no keys of the object; the ten tag functions take any.
  const inherited = Object.create({ bogus: 1 });
  inherited.pictures = false;
  await addon.readMetadata(file, inherited);
  await addon.writeMetadataToBuffer(before, { [Symbol('s')]: 1, fields: { title: 'T' } });
  await addon.writeTagsToBuffer(before, { title: 'T', bogus: 1 });
  assert.deepEqual(fs.readFileSync(file), before);
});

test('files tagged by other tools read into the right fields', async () => {
  const expected = {
    title: 'Picard Title',
    artist: 'Artist A feat. B',
    artists: ['Artist A', 'Artist B'],
    album: 'Picard Album',
    albumArtists: ['Album Artist'],
    composers: ['Composer One', 'Composer Two'],
    genres: ['Rock', 'Jazz'],
    date: '2004-05-06',
    track: { no: 2, of: 9 },
    disc: { no: 1, of: 2 },
    bpm: 128,
    compilation: true,
    label: ['Label'],
    catalogNumber: ['CAT-1'],
    isrc: ['USABC0400001'],
    mood: 'Calm',
    musicbrainz: {
      recordingId: 'b1a9c0e9-d987-4042-ae91-78d6a3267d69',
      albumId: 'aaf3d1b7-9b4d-4ad8-9d1f-4c0b9bba3c05',
      artistIds: ['11111111-1111-1111-1111-111111111111', '22222222-2222-2222-2222-222222222222'],
    },
    replayGain: { trackGain: '-6.50 dB' },
  };
  for (const file of ['picard/v24.mp3', 'picard/v23.mp3', 'picard/tagged.flac', 'picard/tagged.m4a', 'picard/tagged.wv']) {
    const { fields } = await addon.readMetadata(fixture(file));
    const want = structuredClone(expected);
    // Saved as 2.3, several values are joined with '/' and read back whole, as other readers do.
    if (file.endsWith('v23.mp3')) {
      for (const group of [want, want.musicbrainz])
        for (const [name, value] of Object.entries(group))
          if (Array.isArray(value) && value.length > 1) group[name] = [value.join('/')];
    }
    for (const [name, value] of Object.entries(want)) assert.deepEqual(fields[name], value, `${file}: ${name}`);
  }
  // The id3v2 tool writes 2.3 frames with its own layout.
  const { fields, tagTypes } = await addon.readMetadata(fixture('picard/id3v2-tool.mp3'));
  assert.ok(tagTypes.includes('ID3v2.3'));
  assert.equal(fields.title, 'Tool Title');
  assert.equal(fields.artist, 'Tool Artist');
  assert.equal(fields.album, 'Tool Album');
  assert.equal(fields.year, 1999);
  assert.deepEqual(fields.track, { no: 3, of: 12 });
  assert.deepEqual(fields.composers, ['Tool Composer']);
  assert.equal(fields.comment, 'Tool comment');
});

test('readMetadataFromBuffer gives what readMetadata gives; writeMetadataToBuffer leaves its input', async () => {
  const bytes = readFixture('mpeg/plain.mp3');
  const copy = Buffer.from(bytes);
  const out = await addon.writeMetadataToBuffer(bytes, { fields: { title: 'x', lyrics: 'la la' }, native: [{ key: 'PRIV:me', value: Buffer.from([0, 1, 2]) }] });
  assert.deepEqual(bytes, copy);
  const read = await addon.readMetadataFromBuffer(out);
  assert.equal(read.fields.lyrics, 'la la');
  assert.deepEqual(read.native.find((n) => n.key === 'PRIV:me').value, Buffer.from([0, 1, 2]));
  const file = tmpCopy('mpeg/plain.mp3');
  fs.writeFileSync(file, out);
  assert.deepEqual(await addon.readMetadata(file), read);
});

test('native keys: each format\'s own spelling; bytes where the format has binary items; a key the format cannot hold fails the write', needs('mutagen'), async () => {
  const m4a = tmpCopy('mp4/plain.m4a');
  await addon.writeMetadata(m4a, { native: [{ key: '----:com.apple.iTunes:BLOB', value: Buffer.from([1, 2, 3]) }, { key: 'tvsh', value: 'Show' }] });
  const read = await addon.readMetadata(m4a);
  assert.deepEqual(read.native.find((n) => n.key === '----:com.apple.iTunes:BLOB').value, Buffer.from([1, 2, 3]));
  assert.equal(read.native.find((n) => n.key === 'tvsh').value, 'Show');
  assert.deepEqual(python(String.raw`
import sys, json
from mutagen.mp4 import MP4
t = MP4(sys.argv[1]).tags
print(json.dumps([list(bytes(t['----:com.apple.iTunes:BLOB'][0])), t['tvsh']]))`, m4a), [[1, 2, 3], ['Show']]);

  // APE keeps each picture as an item of its own, listed by its key.
  const wv = tmpCopy('ape/plain.wv');
  await addon.writeMetadata(wv, { pictures: [{ type: 'back cover', data: png, description: 'b' }] });
  const back = (await addon.readMetadata(wv)).native.find((n) => n.key === 'Cover Art (Back)');
  assert.deepEqual(back?.value, Buffer.concat([Buffer.from('b\0'), png]));
  assert.ok(!(await addon.readMetadata(wv, { pictures: false })).native.some((n) => n.key.startsWith('Cover Art')));

  const mp3 = tmpCopy('mpeg/plain.mp3');
  const before = fs.readFileSync(mp3);
  for (const [file, key, format] of [[mp3, 'MOODY', 'Id3v2'], [mp3, 'txxx:x', 'Id3v2'], [tmpCopy('vorbis/plain.flac'), 'A=B', 'Vorbis']]) {
    await assert.rejects(addon.writeMetadata(file, { fields: { title: 'x' }, native: [{ key, value: 'v' }] }), {
      code: 'GenericFailure',
      message: `Failed to write audio to buffer: ${format}: the key '${key}' names no item`,
    });
  }
  assert.deepEqual(fs.readFileSync(mp3), before, 'a refused change writes nothing');
});

test('a tag of thousands of items comes back the same way as a small one', async () => {
  const native = Array.from({ length: 2100 }, (_, i) => ({ key: `TXXX:K${i}`, value: `v${i}` }));
  const out = await addon.writeMetadataToBuffer(readFixture('mpeg/plain.mp3'), {
    fields: { title: 'T', composers: ['A', 'B'], track: { no: 2, of: 4 }, musicbrainz: { albumId: 'x' } },
    native,
  });
  const read = await addon.readMetadataFromBuffer(out);
  assert.deepEqual(read.fields, { title: 'T', composers: ['A', 'B'], track: { no: 2, of: 4 }, musicbrainz: { albumId: 'x' } });
  assert.equal(read.native.length, native.length + 5);  // TIT2, TCOM twice, TRCK, the album id
  assert.deepEqual(read.native.slice(-native.length), native);
  assert.deepEqual(Object.keys(read), ['properties', 'tagTypes', 'tags', 'fields', 'pictures', 'native', 'chapters', 'otherTags']);
});
