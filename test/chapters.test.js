'use strict';
// Chapters: ID3v2 CHAP/CTOC in every container with an ID3v2 tag and Vorbis CHAPTERnnn
// fields, read against ffprobe and mutagen, written and read back by both, kept byte for
// byte when a write does not name them, and the limits and refused changes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, tmpFile, python, needs, runTool, png, audioMd5 } = require('./helpers');

const { readMetadata, readMetadataFromBuffer, writeMetadata, writeMetadataToBuffer } = addon;

// ffprobe's chapters, by start, in seconds.
function ffprobeChapters(file) {
  const out = runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_chapters', '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(out)
    .chapters.map((c) => ({ start: Number(c.start_time), end: Number(c.end_time), title: c.tags?.title || undefined }))
    .sort((a, b) => a.start - b.start);
}

// Every CHAP and CTOC frame as mutagen decodes it, sub-frames included.
const id3Chapters = String.raw`
import json, sys, hashlib, mutagen
tag = mutagen.File(sys.argv[1]).tags
def subs(frame):
    out = {}
    for sub in frame.sub_frames.values():
        if sub.FrameID in ('TIT2', 'TIT3'): out[sub.FrameID] = str(sub.text[0])
        elif sub.FrameID == 'WXXX': out['WXXX'] = sub.url
        elif sub.FrameID == 'APIC': out['APIC'] = [sub.mime, sub.type, sub.desc, hashlib.sha256(sub.data).hexdigest()]
    return out
print(json.dumps({
  'version': tag.version[1],
  'chap': sorted([[f.element_id, f.start_time, f.end_time, f.start_offset, f.end_offset, subs(f)] for f in tag.getall('CHAP')]),
  'ctoc': [[f.element_id, int(f.flags), list(f.child_element_ids), subs(f)] for f in tag.getall('CTOC')],
}))`;

const vorbisChapters = String.raw`
import json, sys, mutagen
f = mutagen.File(sys.argv[1])
print(json.dumps(sorted([[k.upper(), v] for k, vs in f.tags.as_dict().items() if k.upper().startswith('CHAPTER') for v in vs])))`;

const sha = (bytes) => require('node:crypto').createHash('sha256').update(bytes).digest('hex');

test('reads equal what ffprobe reports, but for its quirks; the record keeps order, ids, hidden chapters and sub-frames', needs('ffprobe'), async (t) => {
  const intro = { id: 'intro', start: 0, end: 0.5, title: 'Intro', subtitle: 'Before it all', url: 'https://example.org/intro' };
  const nested = [intro, { id: 'b', start: 0.5, end: 1.5, title: 'First' }, { id: 'a', start: 1.5, end: 2.5, title: 'Second é' },
    { id: 'secret', start: 2.5, end: 3, title: 'Hidden one', hidden: true }];
  const rows = [
    { file: 'ffmpeg.mp3', format: 'ID3v2', chapters: [{ id: 'ch0', start: 0, end: 1.25, title: 'Opening' },
      { id: 'ch1', start: 1.25, end: 2, title: 'Middle part' }, { id: 'ch2', start: 2, end: 3, title: 'Ending' }] },
    // Vorbis stores no end: ffprobe makes one from the next start.
    { file: 'ffmpeg.opus', format: 'Vorbis', chapters: [{ id: '000', start: 0, title: 'Opening' },
      { id: '001', start: 1.25, title: 'Middle part' }, { id: '002', start: 2, title: 'Ending' }] },
    { file: 'nested-v23.mp3', format: 'ID3v2', chapters: nested },
    // ffprobe leaves out a 2.4 chapter with a sub-frame of 128 bytes or more (here the picture).
    { file: 'nested-v24.mp3', format: 'ID3v2', quirks: { 0: null }, chapters: nested },
    // ffprobe reads '.25' as 25 ms and skips CHAPTER1000.
    { file: 'vorbis.flac', format: 'Vorbis', quirks: { 1.25: 1.025, 2.5: null }, chapters: [
      { id: '001', start: 0, title: 'One', url: 'https://example.org/one' }, { id: '002', start: 1.25, title: 'Two' },
      { id: '1000', start: 2.5, title: 'Far' }] },
    // Read only. ffprobe takes a cue point's end from the next one, ignoring the labelled
    // text's length, and shows a Latin-1 label as it is.
    { file: 'cue.wav', format: 'cue', probeEnds: false, titleQuirks: { 'Café': 'Caf\ufffd' }, chapters: [
      { id: '1', start: 0, title: 'Start' }, { id: '3', start: 0.5, end: 0.75, title: 'Café' }, { id: '2', start: 1.5 }] },
    { file: 'cuesheet.flac', format: 'cuesheet', chapters: [{ id: '1', start: 0 }, { id: '2', start: 1 }, { id: '3', start: 2.25 }] },
    // The marker times count the preroll (3.1 s here), taken off as ffprobe does.
    { file: 'markers.wma', format: 'ASF markers', chapters: [{ start: 0, title: 'Opening' }, { start: 1.25, title: 'Middle part' },
      { start: 2, title: 'Ending' }] },
  ];
  for (const row of rows) {
    await t.test(row.file, async () => {
      const file = fixture(`chapters/${row.file}`);
      const record = await readMetadata(file, { pictures: false });
      assert.equal(record.chapterFormat, row.format);
      const plain = record.chapters.map(({ picture, ...rest }) => rest);
      assert.deepEqual(plain, row.chapters);
      const expected = row.chapters
        .map((c) => ({ ...c, start: row.quirks && c.start in row.quirks ? row.quirks[c.start] : c.start }))
        .filter((c) => c.start !== null)
        .sort((a, b) => a.start - b.start);
      const probed = ffprobeChapters(file);
      assert.deepEqual(probed.map((c) => [c.start, c.title]),
        expected.map((c) => [c.start, row.titleQuirks?.[c.title] ?? c.title]));
      if (row.probeEnds !== false) for (const [i, c] of expected.entries()) if (c.end !== undefined) assert.equal(probed[i].end, c.end);
    });
  }
  await t.test('an APIC sub-frame is the chapter picture; { pictures: false } leaves its bytes out', async () => {
    const [withBytes, without] = await Promise.all([readMetadata(fixture('chapters/nested-v24.mp3')),
      readMetadata(fixture('chapters/nested-v24.mp3'), { pictures: false })]);
    const picture = withBytes.chapters[0].picture;
    assert.deepEqual({ ...picture, data: undefined }, { type: 'front cover', mimeType: 'image/png', description: 'intro art',
      data: undefined, size: 229, width: 1, height: 1 });
    assert.equal(picture.data.length, 229);
    assert.equal(without.chapters[0].picture.data, undefined);
    assert.equal(without.chapters[0].picture.size, 229);
  });
  await t.test('a file without chapters gives an empty list and no format; { full: false } gives neither', async () => {
    const none = await readMetadata(fixture('chapters/plain.mp3'));
    assert.deepEqual(none.chapters, []);
    assert.equal('chapterFormat' in none, false);
    const summary = await readMetadata(fixture('chapters/ffmpeg.mp3'), { full: false });
    assert.equal('chapters' in summary, false);
    assert.equal('chapterFormat' in summary, false);
  });
});

const written = [
  { id: 'one', start: 0, end: 1.2, title: 'One ✓', url: 'https://example.org/1', picture: { data: png, description: 'art' } },
  { start: 1.2, title: 'Two', subtitle: 'The second' },
  { start: 2.0005, title: 'Three' },
];

test('ID3v2 writes: one ordered top-level CTOC "toc", CHAP frames with sub-frames, read back by ffprobe and mutagen', needs('ffprobe', 'mutagen'), async (t) => {
  const rows = [
    ['chapters/plain.mp3', 4], ['chapters/plain.mp3', 3], ['iff/plain.wav', 4], ['iff/plain.aiff', 3], ['dsd/plain.dsf', 4],
  ];
  for (const [name, version] of rows) {
    await t.test(`${name} as ID3v2.${version}`, async () => {
      const file = tmpCopy(name);
      const audio = audioMd5(file);
      await writeMetadata(file, { chapters: written }, { id3v2Version: version });
      const seen = python(id3Chapters, file);
      assert.equal(seen.version, version);
      assert.deepEqual(seen.ctoc, [['toc', 3, ['one', 'ch1', 'ch2'], {}]]);
      // The last one ends with the file, to the millisecond (or at its start, past the end of a short file).
      const last = Math.max(2001, Math.round((await readMetadata(file)).properties.duration * 1000));
      const apic = ['image/png', 3, 'art', sha(png)];
      assert.deepEqual(seen.chap, [
        ['ch1', 1200, 2001, 0xffffffff, 0xffffffff, { TIT2: 'Two', TIT3: 'The second' }],
        ['ch2', 2001, last, 0xffffffff, 0xffffffff, { TIT2: 'Three' }],
        ['one', 0, 1200, 0xffffffff, 0xffffffff, { TIT2: 'One ✓', WXXX: 'https://example.org/1', APIC: apic }],
      ]);
      if (!name.endsWith('.dsf')) {
        assert.deepEqual(ffprobeChapters(file).map((c) => [c.start, c.title]), [[0, 'One ✓'], [1.2, 'Two'], [2.001, 'Three']]);
      }
      const back = await readMetadata(file);
      assert.deepEqual(back.chapters.map((c) => [c.id, c.start, c.end, c.title, c.subtitle, c.url, c.picture?.description]), [
        ['one', 0, 1.2, 'One ✓', undefined, 'https://example.org/1', 'art'],
        ['ch1', 1.2, 2.001, 'Two', 'The second', undefined, undefined],
        ['ch2', 2.001, last / 1000, 'Three', undefined, undefined, undefined]]);
      assert.equal(audioMd5(file), audio);
    });
  }
  await t.test('hidden chapters are written but listed by no table, and read back hidden, last', async () => {
    const bytes = await writeMetadataToBuffer(readFixture('chapters/plain.mp3'), {
      chapters: [{ start: 0, title: 'Shown' }, { start: 1, title: 'Bonus', hidden: true }, { start: 2, title: 'Also shown' }] });
    const file = tmpFile(bytes, 'hidden.mp3');
    assert.deepEqual(python(id3Chapters, file).ctoc, [['toc', 3, ['ch0', 'ch2'], {}]]);
    assert.deepEqual((await readMetadata(file)).chapters.map((c) => [c.title, c.hidden ?? false]),
      [['Shown', false], ['Also shown', false], ['Bonus', true]]);
  });
});

test('Vorbis writes: CHAPTERnnn with HH:MM:SS.mmm, NAME and URL, in every Vorbis Comment container', needs('ffprobe', 'mutagen', 'flac'), async (t) => {
  const list = written.map(({ picture, subtitle, ...rest }) => rest);
  for (const name of ['chapters/plain.flac', 'vorbis/plain.ogg', 'vorbis/plain.opus', 'vorbis/plain.spx', 'oggflac/plain.oga']) {
    await t.test(name, async () => {
      const file = tmpCopy(name);
      const audio = audioMd5(file);
      await writeMetadata(file, { chapters: list });
      assert.deepEqual(python(vorbisChapters, file), [
        ['CHAPTER001', '00:00:00.000'], ['CHAPTER001NAME', 'One ✓'], ['CHAPTER001URL', 'https://example.org/1'],
        ['CHAPTER002', '00:00:01.200'], ['CHAPTER002NAME', 'Two'], ['CHAPTER003', '00:00:02.001'], ['CHAPTER003NAME', 'Three']]);
      if (name.endsWith('.flac')) {
        const exported = runTool('flac', 'metaflac', ['--export-tags-to=-', file], { encoding: 'utf8' });
        assert.match(exported, /^CHAPTER001=00:00:00\.000\nCHAPTER001NAME=One ✓\nCHAPTER001URL=https:\/\/example\.org\/1\nCHAPTER002=00:00:01\.200\n/m);
      }
      // ffprobe reads chapters from the comment of FLAC, Ogg Vorbis and Opus.
      if (!name.endsWith('.spx') && !name.endsWith('.oga'))
        assert.deepEqual(ffprobeChapters(file).map((c) => [c.start, c.title]), [[0, 'One ✓'], [1.2, 'Two'], [2.001, 'Three']]);
      assert.deepEqual((await readMetadata(file)).chapters, [
        { id: '001', start: 0, title: 'One ✓', url: 'https://example.org/1' }, { id: '002', start: 1.2, title: 'Two' },
        { id: '003', start: 2.001, title: 'Three' }]);
      assert.equal(audioMd5(file), audio);
    });
  }
  await t.test('hours past 99 keep every digit', async () => {
    const bytes = await writeMetadataToBuffer(readFixture('chapters/plain.flac'), { chapters: [{ start: 0 }, { start: 360000.5 }] });
    const back = await readMetadataFromBuffer(bytes);
    assert.deepEqual(back.native.filter((n) => n.key.startsWith('CHAPTER')).map((n) => n.value), ['00:00:00.000', '100:00:00.500']);
    assert.deepEqual(back.chapters.map((c) => c.start), [0, 360000.5]);
  });
});

test('a write that does not set chapters keeps every chapter byte; null removes them all', needs('mutagen'), async (t) => {
  const chapterItems = (record) => record.native.filter((n) => /^(CHAP|CTOC|CHAPTER\d+)/i.test(n.key));
  for (const name of ['chapters/nested-v24.mp3', 'chapters/vorbis.flac', 'chapters/ffmpeg.opus']) {
    await t.test(name, async () => {
      const original = readFixture(name);
      const before = await readMetadataFromBuffer(original);
      const retitled = await writeMetadataToBuffer(original, { fields: { title: 'Retitled' }, pictures: [{ data: png }] });
      const after = await readMetadataFromBuffer(retitled);
      assert.equal(after.fields.title, 'Retitled');
      assert.deepEqual(chapterItems(after), chapterItems(before));
      assert.ok(chapterItems(before).length > 0);
      const removed = await readMetadataFromBuffer(await writeMetadataToBuffer(retitled, { chapters: null }));
      assert.deepEqual([removed.chapters, chapterItems(removed), removed.fields.title], [[], [], 'Retitled']);
    });
  }
  await t.test('an ID3v2.3 tag rewritten as 2.4 recodes the frames inside its chapter frames', async () => {
    const file = tmpCopy('chapters/nested-v23.mp3');
    const before = python(id3Chapters, file);
    await writeMetadata(file, { fields: { album: 'Now 2.4' } });
    const after = python(id3Chapters, file);
    assert.equal(after.version, 4);
    // The APIC sub-frame is longer than 127 bytes: its size differs between the versions.
    assert.deepEqual(after.chap, before.chap);
    assert.deepEqual(after.ctoc, before.ctoc);
  });
});

test('limits and refused changes', async (t) => {
  const mp3 = readFixture('chapters/plain.mp3');
  const flac = readFixture('chapters/plain.flac');
  const many = (n) => Array.from({ length: n }, (_, i) => ({ start: i, title: `c${i}` }));
  await t.test('255 chapters fit one ID3v2 table, 256 do not; 999 Vorbis chapters fit, 1000 do not', needs('mutagen'), async () => {
    const file = tmpFile(await writeMetadataToBuffer(mp3, { chapters: many(255) }), 'many.mp3');
    const seen = python(id3Chapters, file);
    assert.equal(seen.ctoc[0][2].length, 255);
    assert.equal(seen.chap.length, 255);
    await assert.rejects(writeMetadataToBuffer(mp3, { chapters: many(256) }),
      { message: 'Id3v2: at most 255 chapters fit a table of contents, found 256' });
    assert.equal((await readMetadataFromBuffer(await writeMetadataToBuffer(flac, { chapters: many(999) }))).chapters.length, 999);
    await assert.rejects(writeMetadataToBuffer(flac, { chapters: many(1000) }),
      { message: 'Vorbis: at most 999 chapters fit CHAPTER001 to CHAPTER999, found 1000' });
  });
  await t.test('what a format cannot hold is refused, naming the chapter', async () => {
    const rows = [
      [flac, [{ start: 0, subtitle: 's' }], 'Vorbis: comments hold no chapter subtitle on chapters[0].subtitle'],
      [flac, [{ start: 0 }, { start: 1, picture: { data: png } }], 'Vorbis: comments hold no chapter picture on chapters[1].picture'],
      [flac, [{ start: 0, hidden: true }], 'Vorbis: comments hold no hidden chapter on chapters[0].hidden'],
      [flac, [{ start: 0, end: 1 }, { start: 2 }], "Vorbis: comments hold no chapter end but the next chapter's start on chapters[0].end"],
      [mp3, [{ start: 0, url: 'https://example.org/ü' }, { start: 1, url: 'https://example.org/\u4e2d' }],
        'Id3v2: a chapter URL holds Latin-1 characters alone on chapters[1].url'],
      [readFixture('ape/plain.ape'), [{ start: 0 }], 'APE files have no place for chapters'],
      [readFixture('asf/plain.wma'), [{ start: 0 }], 'ASF files have no place for chapters'],
      [readFixture('chapters/markers.wma'), [{ start: 0 }], 'ASF files keep these chapters as ASF markers, which are read only'],
      [readFixture('chapters/markers.wma'), null, 'ASF files keep these chapters as ASF markers, which are read only'],
      // Removing all would leave the read-only ones.
      [readFixture('chapters/cue.wav'), null, 'WAV files keep these chapters as cue, which are read only'],
      [readFixture('chapters/cuesheet.flac'), [], 'FLAC files keep these chapters as cuesheet, which are read only'],
    ];
    for (const [bytes, chapters, message] of rows)
      await assert.rejects(writeMetadataToBuffer(bytes, { chapters }), { message });
    // An end that is the next start, and the last one's, are what Vorbis already says.
    const kept = await writeMetadataToBuffer(flac, { chapters: [{ start: 0, end: 1 }, { start: 1, end: 2.5 }] });
    assert.deepEqual((await readMetadataFromBuffer(kept)).chapters.map((c) => c.start), [0, 1]);
  });
  await t.test('wrong chapter changes are thrown synchronously, naming the place', () => {
    const rows = [
      [{ chapters: 'none' }, 'Expected an array or null, found String on chapters', 'ArrayExpected'],
      [{ chapters: [null] }, 'Expected an object, found Null on chapters[0]', 'ObjectExpected'],
      [{ chapters: [{ title: 'x' }] }, 'Missing field `start` on chapters[0]', 'InvalidArg'],
      [{ chapters: [{ start: '1' }] }, 'Expected a number of seconds from 0 to 4294967296, found String on chapters[0].start', 'NumberExpected'],
      [{ chapters: [{ start: -1 }] }, 'Expected a number of seconds from 0 to 4294967296, found Number -1 on chapters[0].start', 'InvalidArg'],
      [{ chapters: [{ start: NaN }] }, 'Expected a number of seconds from 0 to 4294967296, found Number NaN on chapters[0].start', 'InvalidArg'],
      [{ chapters: [{ start: 2, end: 1 }] }, "Expected an end at or after the chapter's start, found Number 1 on chapters[0].end", 'InvalidArg'],
      [{ chapters: [{ start: 2 }, { start: 1 }] }, "Expected a start at or after the previous chapter's on chapters[1].start", 'InvalidArg'],
      [{ chapters: [{ start: 0, id: 'a' }, { start: 1, id: 'a' }] }, "Expected a unique id, found 'a' again on chapters[1].id", 'InvalidArg'],
      [{ chapters: [{ start: 0, title: 3 }] }, 'Expected a string, found Number 3 on chapters[0].title', 'StringExpected'],
      [{ chapters: [{ start: 0, hidden: 'yes' }] }, 'Expected a boolean, found String on chapters[0].hidden', 'BooleanExpected'],
      [{ chapters: [{ start: 0, picture: { type: 'front cover' } }] }, 'Missing field `data` on chapters[0].picture', 'InvalidArg'],
      [{ chapters: [{ start: 0, name: 'x' }] }, "Unknown key `name` on chapters[0]; the chapter's name goes under title", 'InvalidArg'],
      [{ chapters: [], native: [{ key: 'TXXX:A', value: 'a' }, { key: 'CTOC', value: null }] },
        'Chapters and their native items cannot both be changed in one call on native[1].key', 'InvalidArg'],
      [{ chapters: null, native: [{ key: 'chapter002name', value: 'x' }] },
        'Chapters and their native items cannot both be changed in one call on native[0].key', 'InvalidArg'],
    ];
    for (const [changes, message, code] of rows) assert.throws(() => writeMetadataToBuffer(mp3, changes), { message, code });
    assert.throws(() => writeMetadataToBuffer(mp3, {}, { mp4Chapters: 'chpl' }),
      { message: "Expected 'both', 'quicktime' or 'nero', found String on options.mp4Chapters", code: 'InvalidArg' });
  });
  await t.test('a list written beside read-only chapters goes into the tag, and is what reads give', async () => {
    for (const [name, format] of [['chapters/cue.wav', 'ID3v2'], ['chapters/cuesheet.flac', 'Vorbis']]) {
      const back = await readMetadataFromBuffer(await writeMetadataToBuffer(readFixture(name), { chapters: [{ start: 0.25, title: 'New' }] }));
      assert.deepEqual([back.chapterFormat, back.chapters.map((c) => [c.start, c.title])], [format, [[0.25, 'New']]]);
    }
  });
  await t.test('native chapter items alone still change as before', async () => {
    const bytes = await writeMetadataToBuffer(flac, { native: [{ key: 'CHAPTER001', value: '00:01:00.000' }] });
    assert.deepEqual((await readMetadataFromBuffer(bytes)).chapters, [{ id: '001', start: 60 }]);
  });
  assert.ok(fs.existsSync(fixture('chapters/plain.mp3')));
});
