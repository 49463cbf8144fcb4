'use strict';
// WAV and AIFF end to end: the ID3v2 tag in its "ID3 " chunk, written and read by path and
// by Buffer, checked with python3-mutagen and ffmpeg; every other chunk kept byte-exact.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, fixture, readFixture, tmpCopy, tmpFile, python, audioMd5, needs, runTool, sha256, png, jpeg, fullRecord } = require('./helpers');

const iff = (name) => `iff/${name}`;

// The ID3v2 frames mutagen finds in the file, by mutagen's frame key.
const mutagenFrames = `
import sys, json, hashlib
from mutagen import File
tags = File(sys.argv[1]).tags
if tags is None:
    print("null"); sys.exit()
frames = {}
for key, frame in tags.items():
    if frame.FrameID == "APIC":
        frames[key] = [frame.mime, int(frame.type), frame.desc, hashlib.sha256(frame.data).hexdigest()]
    else:
        frames[key] = [str(t) for t in frame.text]
print(json.dumps({"version": list(tags.version), "frames": frames}))
`;
const framesOf = (file) => python(mutagenFrames, file);

// The chunks of a RIFF or FORM file: id and whole bytes, pad byte included.
function chunks(bytes) {
  const big = bytes.toString('latin1', 0, 4) === 'FORM';
  const size = (at) => (big ? bytes.readUInt32BE(at) : bytes.readUInt32LE(at));
  assert.equal(size(4) + 8, bytes.length, 'container size');
  const out = [];
  for (let at = 12; at + 8 <= bytes.length; ) {
    const end = Math.min(at + 8 + size(at + 4) + (size(at + 4) & 1), bytes.length);
    out.push({ id: bytes.toString('latin1', at, at + 4), bytes: bytes.subarray(at, end) });
    at = end;
  }
  return out;
}
const isId3 = (c) => c.id === 'ID3 ' || c.id === 'id3 ';
const otherChunks = (bytes) => chunks(bytes).filter((c) => !isId3(c));

// Every field, with a title beyond the Basic Multilingual Plane.
const record = fullRecord;

const allFiles = ['plain.wav', 'odd.wav', 'info.wav', 'id3.wav', 'lower-id3.wav', 'two-id3.wav',
  'plain.aiff', 'plain.aifc', 'text.aiff', 'id3.aiff'];

test('reads the ID3 chunk by path and by Buffer alike, never RIFF INFO or AIFF text', async () => {
  const titles = { 'id3.wav': 'Upper Chunk', 'lower-id3.wav': 'Lower Chunk', 'two-id3.wav': 'First Chunk', 'id3.aiff': 'AIFF Title' };
  for (const name of allFiles) {
    const byPath = await addon.readTags(fixture(iff(name)));
    assert.equal(byPath.title, titles[name], name);
    if (!titles[name]) assert.deepEqual(byPath, {}, name);
    assert.deepEqual(await addon.readTagsFromBuffer(readFixture(iff(name))), byPath, name);
  }
});

test('writing puts one "ID3 " chunk in the file and keeps every other chunk byte-exact', needs('mutagen', 'ffmpeg'), async () => {
  for (const name of allFiles) {
    const input = readFixture(iff(name));
    const file = tmpCopy(iff(name));
    await addon.writeTags(file, record);
    const output = fs.readFileSync(file);
    assert.deepEqual(await addon.writeTagsToBuffer(input, record), output, `${name}: Buffer and path agree`);
    assert.deepEqual(chunks(output).filter(isId3).map((c) => c.id), ['ID3 '], name);
    assert.deepEqual(otherChunks(output), otherChunks(input), name);
    assert.equal(audioMd5(file), audioMd5(fixture(iff(name))), name);

    const seen = framesOf(file);
    assert.deepEqual(seen.version, [2, 4, 0], name);
    const f = seen.frames;
    assert.deepEqual([f.TIT2, f.TPE1, f['TXXX:ARTISTS'], f.TALB, f.TDRC], [[record.title], ['A'], ['A, B'], ['Album'], ['2023']], name);
    assert.deepEqual([f.TRCK, f.TPOS, f.TPE2, f.TCON, f['COMM::XXX']], [['3/12'], ['1/2'], ['X, Y'], ['Genre'], ['Comment']], name);
    assert.deepEqual(f['APIC:cover'], ['image/png', 3, 'cover', sha256(png)], name);
    const back = await addon.readTags(file);
    assert.deepEqual(back, { ...record, image: { ...record.image, mimeType: 'image/png' } }, name);
  }
});

test('a small tag is written in place of the old chunk', needs('mutagen'), async () => {
  for (const name of ['id3.wav', 'lower-id3.wav', 'id3.aiff']) {
    const input = readFixture(iff(name));
    const file = tmpCopy(iff(name));
    await addon.writeTags(file, { title: 'Short' });
    const output = fs.readFileSync(file);
    assert.equal(output.length, input.length, name);
    assert.deepEqual(chunks(output).map((c) => c.id), chunks(input).map((c) => (isId3(c) ? 'ID3 ' : c.id)), name);
    assert.deepEqual(framesOf(file).frames.TIT2, ['Short'], name);
  }
});

test('clearing removes every ID3 chunk and nothing else', needs('mutagen', 'ffmpeg'), async () => {
  for (const name of ['id3.wav', 'lower-id3.wav', 'two-id3.wav', 'id3.aiff', 'plain.wav']) {
    const input = readFixture(iff(name));
    const file = tmpCopy(iff(name));
    await addon.clearTags(file);
    const output = fs.readFileSync(file);
    assert.deepEqual(chunks(output), otherChunks(input), name);
    assert.deepEqual(await addon.clearTagsToBuffer(input), output, name);
    assert.equal(framesOf(file), null, name);
    assert.deepEqual(await addon.readTags(file), {}, name);
    assert.equal(audioMd5(file), audioMd5(fixture(iff(name))), name);
  }
});

test('covers go into the ID3 chunk', needs('mutagen'), async () => {
  for (const name of ['plain.aiff', 'id3.wav']) {
    const file = tmpCopy(iff(name));
    await addon.writeCoverImageToFile(file, jpeg);
    assert.deepEqual(fs.readFileSync(file), await addon.writeCoverImageToBuffer(readFixture(iff(name)), jpeg), name);
    assert.deepEqual(await addon.readCoverImageFromFile(file), jpeg, name);
    assert.deepEqual(framesOf(file).frames['APIC:'], ['image/jpeg', 3, '', sha256(jpeg)], name);
    assert.deepEqual(otherChunks(fs.readFileSync(file)), otherChunks(readFixture(iff(name))), name);
  }
  assert.equal(await addon.readCoverImageFromBuffer(readFixture(iff('id3.aiff'))), null);
});

test('a chunk other than the audio that runs past the end of the file is no audio file', async () => {
  const input = Buffer.from(readFixture(iff('plain.wav')));
  input.writeUInt32LE(0x10000, 16); // the format chunk's size
  await assert.rejects(addon.readTags(tmpFile(input, 'cut.wav')), { message: 'Failed to read audio file' });
  await assert.rejects(addon.writeTagsToBuffer(input, { title: 'T' }), { message: 'Failed to read audio file' });
});

// Audio chunks whose declared size runs past the end of the file: a recording ffmpeg wrote
// to a pipe (0xFFFFFFFF for both sizes), copies cut short. The audio runs to the end.
const cutFiles = ['streamed.wav', 'cut.wav', 'streamed.aiff', 'cut.aiff'];

// The audio chunk's header offset, by a walk that stops there (its size is not to be trusted).
function audioChunkAt(bytes) {
  const big = bytes.toString('latin1', 0, 4) === 'FORM';
  for (let at = 12; at + 8 <= bytes.length; ) {
    if (bytes.toString('latin1', at, at + 4) === (big ? 'SSND' : 'data')) return at;
    const size = big ? bytes.readUInt32BE(at + 4) : bytes.readUInt32LE(at + 4);
    at += 8 + size + (size & 1);
  }
  assert.fail('no audio chunk');
}

const ffprobeTitle = (file) =>
  JSON.parse(runTool('ffprobe', 'ffprobe', ['-v', 'error', '-show_entries', 'format_tags=title', '-of', 'json', file], { encoding: 'utf8' }))
    .format.tags?.title;

test('an audio chunk cut short is read to the end, and a write stores the sizes really there', needs('mutagen', 'ffmpeg', 'ffprobe'), async () => {
  for (const name of cutFiles) {
    const input = readFixture(iff(name));
    const at = audioChunkAt(input);
    const audio = input.subarray(at + 8);
    const file = tmpCopy(iff(name));
    assert.deepEqual(await addon.readTags(file), {}, name);
    assert.deepEqual(await addon.readTagsFromBuffer(input), {}, name);

    await addon.writeTags(file, { title: 'After The Audio' });
    const output = fs.readFileSync(file);
    assert.deepEqual(await addon.writeTagsToBuffer(input, { title: 'After The Audio' }), output, `${name}: Buffer and path agree`);
    // chunks() holds the container's size to the file's; the audio chunk's size is what is there.
    const layout = chunks(output);
    assert.deepEqual(layout.slice(-2).map((c) => c.id), [input.toString('latin1', at, at + 4), 'ID3 '], name);
    const audioChunk = layout.at(-2).bytes;
    assert.deepEqual(output.subarray(0, at), Buffer.concat([output.subarray(0, 8), input.subarray(8, at)]), `${name}: chunks before the audio`);
    assert.equal(audioChunk.length, 8 + audio.length + (audio.length & 1), name);
    assert.deepEqual(audioChunk.subarray(8, 8 + audio.length), audio, name);
    assert.equal(audioMd5(file), audioMd5(fixture(iff(name))), name);
    assert.deepEqual(framesOf(file).frames.TIT2, ['After The Audio'], name);
    assert.equal(ffprobeTitle(file), 'After The Audio', name);
    assert.equal((await addon.readTags(file)).title, 'After The Audio', name);

    // Clearing takes the tag out again and keeps the true sizes.
    await addon.clearTags(file);
    const cleared = fs.readFileSync(file);
    assert.deepEqual(chunks(cleared).map((c) => c.id), chunks(output).map((c) => c.id).slice(0, -1), name);
    assert.equal(audioMd5(file), audioMd5(fixture(iff(name))), name);
  }
});
