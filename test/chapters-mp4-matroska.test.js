'use strict';
// Chapters of MP4 (the QuickTime text track and Nero "chpl") and Matroska (the Chapters
// element): read against ffprobe and mkvextract, written and read back by both, kept byte
// for byte when a write does not name them, and the changes refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, fixture, readFixture, tmpFile, needs, runTool, png, audioMd5 } = require('./helpers');

const { readMetadata, readMetadataFromBuffer, writeMetadataToBuffer } = addon;

// ffprobe's chapters in seconds, from its exact integers and time base.
function ffprobeChapters(file) {
  const out = runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_chapters', '-of', 'json', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  // Its ids are 64-bit: read as text, not as numbers that round.
  return JSON.parse(out.replace(/"id": (-?\d+)/g, '"id": "$1"')).chapters.map((c) => {
    const [num, den] = c.time_base.split('/').map(Number);
    return { id: c.id, start: (c.start * num) / den, end: (c.end * num) / den, title: c.tags?.title };
  });
}

// The default edition (else the first) of mkvextract's chapter XML, atoms flattened in
// document order: UID, start and end in seconds, the first display's string, the hidden
// flag and the display's language.
function mkvextractChapters(file) {
  const xml = runTool('mkvtoolnix', 'mkvextract', [file, 'chapters', '-'], { encoding: 'utf8' });
  const editions = xml.split('<EditionEntry>').slice(1);
  if (editions.length === 0) return [];
  const edition = editions.find((e) => /<EditionFlagDefault>1</.test(e.split('<ChapterAtom>')[0])) ?? editions[0];
  const seconds = (t) => {
    const [h, m, s] = t.split(':');
    const [whole, fraction] = s.split('.');
    return (Number(h) * 3600 + Number(m) * 60 + Number(whole)) + Number(fraction.padEnd(9, '0')) / 1e9;
  };
  const out = [];
  const open = [];
  for (const [, close, name, value] of edition.matchAll(/<(\/?)(ChapterAtom|ChapterUID|ChapterTimeStart|ChapterTimeEnd|ChapterString|ChapterFlagHidden|ChapterLanguage)>([^<]*)/g)) {
    if (name === 'ChapterAtom') {
      if (close) open.pop();
      else open.push(out.push({}) - 1);
      continue;
    }
    if (close) continue;
    const c = out[open[open.length - 1]];
    if (name === 'ChapterUID') c.id = value;
    else if (name === 'ChapterTimeStart') c.start = seconds(value);
    else if (name === 'ChapterTimeEnd') c.end = seconds(value);
    else if (name === 'ChapterString' && c.title === undefined) c.title = value;
    else if (name === 'ChapterFlagHidden' && value === '1') c.hidden = true;
    else if (name === 'ChapterLanguage' && c.language === undefined) c.language = value;
  }
  return out;
}

test('reads equal what ffprobe and mkvextract report, but for ffprobe\'s quirks', needs('ffprobe', 'mkvtoolnix'), async (t) => {
  const ffmpegChapters = [{ start: 0, end: 0.7, title: 'Opening' }, { start: 0.7, end: 1.337, title: 'Middle — ünïcode' },
    { start: 1.337, end: 2, title: 'End' }];
  const rows = [
    { file: 'mp4/chapters.m4a', format: 'QuickTime', chapters: ffmpegChapters },
    { file: 'mp4/chapters-faststart.m4a', format: 'QuickTime', chapters: ffmpegChapters },
    // chpl stores no end: ffprobe makes one up.
    { file: 'mp4/chapters-nero.m4a', format: 'Nero', chapters: [{ start: 0.25, title: 'Late start' }, { start: 0.9000001, title: 'Second' }] },
    { file: 'matroska/chapters.mka', format: 'Matroska', chapters: ffmpegChapters.map((c, i) => ({ id: String(i + 1), ...c })) },
    { file: 'matroska/chapters-hidden.mka', format: 'Matroska', chapters: [
      { id: '9007199254740993', start: 0, end: 0.1, title: 'First' },
      { id: '42', start: 0.123456789, title: 'Hidden', hidden: true }, { id: '43', start: 0.2, end: 0.3 }] },
    // ffprobe reads every edition and no nested atom, and takes a chapter's last display.
    { file: 'matroska/chapters-editions.mka', format: 'Matroska', ffprobe: false, chapters: [
      { id: '2001', start: 0, end: 0.1, title: 'Intro' }, { id: '2002', start: 0.1, title: 'Part' },
      { id: '2003', start: 0.15, end: 0.2, title: 'Nested' }, { id: '2004', start: 0.16, title: 'Deeper' },
      { id: '2005', start: 0.25, title: 'Last' }] },
  ];
  for (const row of rows) {
    await t.test(row.file, async () => {
      const file = fixture(row.file);
      const record = await readMetadata(file);
      assert.equal(record.chapterFormat, row.format);
      assert.deepEqual(record.chapters, row.chapters);
      if (row.ffprobe !== false) {
        const probed = ffprobeChapters(file);
        assert.deepEqual(probed.map((c) => [c.start, c.title]), row.chapters.map((c) => [c.start, c.title]));
        for (const [i, c] of row.chapters.entries()) {
          if (c.end !== undefined) assert.equal(probed[i].end, c.end);
          if (c.id !== undefined) assert.equal(probed[i].id, c.id);
        }
      }
      if (row.format === 'Matroska')
        assert.deepEqual(mkvextractChapters(file).map(({ language, ...c }) => c), row.chapters);
    });
  }
});

const chapters = [{ start: 0, title: 'One ✓' }, { id: '77', start: 0.05, end: 0.1, title: 'Two' }, { start: 0.1234, title: 'Three' }];

test('MP4 writes: the text track, chpl or both, read back by ffprobe, the audio untouched', needs('ffprobe', 'ffmpeg'), async (t) => {
  for (const name of ['mp4/plain.m4a', 'mp4/chapters.m4a', 'mp4/chapters-faststart.m4a', 'mp4/tagged.m4a']) {
    for (const mp4Chapters of ['both', 'quicktime', 'nero']) {
      await t.test(`${name} ${mp4Chapters}`, async () => {
        const original = readFixture(name);
        const out = await writeMetadataToBuffer(original, { chapters }, { mp4Chapters });
        const file = tmpFile(out, 'chapters.m4a');
        const record = await readMetadataFromBuffer(out);
        const duration = record.properties.duration;
        // The track rounds to milliseconds and ends each chapter where the next starts, the
        // last at the audio's end; chpl keeps 100 ns and no end.
        const expected = mp4Chapters === 'nero'
          ? chapters.map(({ start, title }) => ({ start, title }))
          : [{ start: 0, end: 0.05, title: 'One ✓' }, { start: 0.05, end: 0.123, title: 'Two' },
            { start: 0.123, end: Math.round(duration * 1000) / 1000, title: 'Three' }];
        assert.equal(record.chapterFormat, mp4Chapters === 'nero' ? 'Nero' : 'QuickTime');
        assert.deepEqual(record.chapters, expected);
        assert.deepEqual(ffprobeChapters(file).map((c) => [c.start, c.title]), expected.map((c) => [c.start, c.title]));
        assert.equal(audioMd5(file), audioMd5(fixture(name)));
        // Written again, the file keeps its size: the old samples' mdat is reused.
        const again = await writeMetadataToBuffer(out, { chapters }, { mp4Chapters });
        assert.equal(again.length, out.length);
      });
    }
  }
});

test('Matroska writes: one edition, read back by ffprobe and mkvextract, the audio untouched', needs('ffprobe', 'ffmpeg', 'mkvtoolnix'), async (t) => {
  for (const name of ['matroska/chapters.mka', 'matroska/chapters-editions.mka', 'matroska/flac.mka', 'matroska/opus.webm', 'matroska/tagged.mka']) {
    await t.test(name, async () => {
      // WebM has no hidden flag.
      const webm = name.endsWith('.webm');
      const list = webm ? chapters : [...chapters, { start: 0.2, title: 'Hidden', hidden: true }];
      const out = await writeMetadataToBuffer(readFixture(name), { chapters: list });
      const file = tmpFile(out, webm ? 'chapters.webm' : 'chapters.mka');
      const record = await readMetadataFromBuffer(out);
      assert.equal(record.chapterFormat, 'Matroska');
      const ids = record.chapters.map((c) => c.id);
      assert.equal(ids[1], '77');
      assert.equal(new Set(ids).size, list.length);
      assert.ok(ids.every((id) => /^[1-9][0-9]*$/.test(id)));
      const expected = [{ id: ids[0], start: 0, title: 'One ✓' }, { id: '77', start: 0.05, end: 0.1, title: 'Two' },
        { id: ids[2], start: 0.1234, title: 'Three' }, { id: ids[3], start: 0.2, title: 'Hidden', hidden: true }].slice(0, list.length);
      assert.deepEqual(record.chapters, expected);
      const extracted = mkvextractChapters(file);
      assert.deepEqual(extracted.map(({ language, ...c }) => c), expected);
      assert.ok(extracted.every((c) => c.language === 'und'));
      assert.deepEqual(ffprobeChapters(file).map((c) => [c.id, c.start, c.title]), expected.map((c) => [c.id, c.start, c.title]));
      assert.equal(audioMd5(file), audioMd5(fixture(name)));
    });
  }
});

// The bytes a chapter form keeps: MP4's chpl atom, the text track (its chunk offset left
// out, which moves with the audio) and its samples; Matroska's Chapters element.
function mp4ChapterBytes(buf) {
  const out = {};
  const walk = (start, end, path) => {
    for (let at = start; at + 8 <= end;) {
      const size = buf.readUInt32BE(at);
      const type = buf.toString('latin1', at + 4, at + 8);
      const here = `${path}/${type}`;
      if (['moov', 'trak', 'mdia', 'minf', 'stbl', 'udta', 'tref'].includes(type)) walk(at + 8, at + size, here);
      else (out[here] ??= []).push(buf.subarray(at, at + size));
      at += size;
    }
  };
  walk(0, buf.length, '');
  const text = (out['/moov/trak/mdia/hdlr'] ?? []).findIndex((h) => h.toString('latin1', 16, 20) === 'text');
  const sizes = out['/moov/trak/mdia/minf/stbl/stsz'][text];
  const offset = out['/moov/trak/mdia/minf/stbl/stco'][text].readUInt32BE(16);
  let total = 0;
  for (let i = 0; i < sizes.readUInt32BE(16); i++) total += sizes.readUInt32BE(20 + 4 * i);
  return {
    chpl: out['/moov/udta/chpl'],
    chap: out['/moov/trak/tref/chap'],
    track: ['stsd', 'stts', 'stsz', 'stsc'].map((t) => out[`/moov/trak/mdia/minf/stbl/${t}`][text]),
    samples: buf.subarray(offset, offset + total),
  };
}

function matroskaChapterBytes(buf) {
  const vint = (at) => {
    let length = 1;
    while (!(buf[at] & (0x80 >> (length - 1)))) length++;
    let value = buf[at] & (0xff >> length);
    for (let i = 1; i < length; i++) value = value * 256 + buf[at + i];
    return [value, length];
  };
  const header = (at) => {
    const [, idLength] = vint(at);
    const [size, sizeLength] = vint(at + idLength);
    return { id: buf.readUIntBE(at, idLength), data: at + idLength + sizeLength, size };
  };
  const ebml = header(0);
  const segment = header(ebml.data + ebml.size);
  for (let at = segment.data; at < buf.length;) {
    const e = header(at);
    if (e.id === 0x1043a770) return buf.subarray(at, e.data + e.size);
    at = e.data + e.size;
  }
  return null;
}

test('a write that does not set chapters keeps every chapter byte; null removes them all', needs('ffprobe', 'mkvtoolnix'), async (t) => {
  const rows = [
    ['mp4/chapters.m4a', mp4ChapterBytes],
    ['mp4/chapters-faststart.m4a', mp4ChapterBytes],  // moov grows in front of the audio
    ['matroska/chapters.mka', matroskaChapterBytes],
    ['matroska/chapters-editions.mka', matroskaChapterBytes],
  ];
  for (const [name, chapterBytes] of rows) {
    await t.test(name, async () => {
      const original = readFixture(name);
      const retitled = await writeMetadataToBuffer(original, { fields: { title: 'Retitled '.repeat(300) }, pictures: [{ data: png }] });
      assert.deepEqual(chapterBytes(retitled), chapterBytes(original));
      assert.ok(chapterBytes(original));
      assert.deepEqual((await readMetadataFromBuffer(retitled)).chapters, (await readMetadataFromBuffer(original)).chapters);
      const removed = await writeMetadataToBuffer(retitled, { chapters: null });
      const record = await readMetadataFromBuffer(removed);
      assert.deepEqual([record.chapters, record.fields.title], [[], 'Retitled '.repeat(300)]);
      const file = tmpFile(removed, name.split('/')[1]);
      assert.deepEqual(ffprobeChapters(file), []);
      if (name.startsWith('matroska')) assert.deepEqual(mkvextractChapters(file), []);
    });
  }
});

test('MP4 and Matroska chapter changes they cannot hold are refused, naming the chapter', async () => {
  const m4a = readFixture('mp4/plain.m4a');
  const mka = readFixture('matroska/flac.mka');
  const prefix = 'Failed to write audio to buffer: ';
  const rows = [
    [m4a, [{ start: 0 }, { start: 1, url: 'https://example.org' }], {}, 'Mp4: files hold no chapter URL on chapters[1].url'],
    [m4a, [{ start: 0, subtitle: 's' }], {}, 'Mp4: files hold no chapter subtitle on chapters[0].subtitle'],
    [m4a, [{ start: 0, hidden: true }], { mp4Chapters: 'nero' }, 'Mp4: files hold no hidden chapter on chapters[0].hidden'],
    [mka, [{ start: 0, picture: { data: png } }], {}, 'Matroska: files hold no chapter picture on chapters[0].picture'],
    [readFixture('matroska/opus.webm'), [{ start: 0 }, { start: 0.1, hidden: true }], {}, 'Matroska: files hold no hidden chapter on chapters[1].hidden'],
    [readFixture('mp4/fragmented.mp4'), [{ start: 0 }], {}, 'Mp4: Chapters cannot be written as a track into a fragmented file'],
  ];
  for (const [bytes, list, options, message] of rows)
    await assert.rejects(writeMetadataToBuffer(bytes, { chapters: list }, options), { message: prefix + message });
  // A fragmented file takes chpl alone.
  const nero = await writeMetadataToBuffer(readFixture('mp4/fragmented.mp4'), { chapters: [{ start: 0, title: 'A' }] }, { mp4Chapters: 'nero' });
  assert.deepEqual((await readMetadataFromBuffer(nero)).chapters, [{ start: 0, title: 'A' }]);
});
