'use strict';
// `npm run bench:memory`: the peak memory of a write on a large file, made here at run time,
// each measured by /usr/bin/time -v in a process of its own. A tag that outgrows its Ogg
// pages renumbers every later page of the stream: the pages are patched as they are
// streamed, so the peak stays bounded by the tag, not by the file.
//
// Options: --gb G (size of the file, default 4), --keep (leave the file in place), --root DIR
// (the package to measure, default this one: another checkout gives the figures to compare).
// Writes bench/memory.json.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const option = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : undefined);
const ROOT = path.resolve(option('--root') ?? path.join(__dirname, '..'));

const crcTable = Array.from({ length: 256 }, (_, i) => {
  let r = i << 24;
  for (let bit = 0; bit < 8; bit++) r = r & 0x80000000 ? (r << 1) ^ 0x04c11db7 : r << 1;
  return r >>> 0;
});
function crc(bytes, from = 0, to = bytes.length, start = 0) {
  let c = start;
  for (let i = from; i < to; i++) c = ((c << 8) ^ crcTable[((c >>> 24) ^ bytes[i]) & 0xff]) >>> 0;
  return c;
}
// The CRC of `length` zero bytes after a message whose CRC is `c`.
function crcZeros(c, length) {
  for (let i = 0; i < length; i++) c = ((c << 8) ^ crcTable[(c >>> 24) & 0xff]) >>> 0;
  return c;
}

function oggPages(bytes) {
  const pages = [];
  for (let at = 0; at + 27 <= bytes.length;) {
    const segments = bytes[at + 26];
    let length = 27 + segments;
    for (let i = 0; i < segments; i++) length += bytes[at + 27 + i];
    pages.push(bytes.subarray(at, at + length));
    at += length;
  }
  return pages;
}

// An Ogg FLAC file of about `bytes`: ffmpeg's header pages, then audio pages of 64 KB each
// numbered on from them. The page CRC is linear, so each page's CRC is the first one's with
// the contributions of its sequence number's and granule's bits added.
function makeLargeOgg(file, bytes) {
  const template = path.join(os.tmpdir(), `melotag-bench-${process.pid}.oga`);
  const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=1',
    '-c:a', 'flac', '-f', 'ogg', template]);
  if (made.status !== 0) throw new Error(`ffmpeg: ${made.stderr}`);
  const pages = oggPages(fs.readFileSync(template));
  fs.rmSync(template);
  const headers = pages.filter((p) => p.readBigInt64LE(6) === 0n);
  const serial = headers[0].readUInt32LE(14);

  const packet = 254 * 255 + 100;
  const page = Buffer.alloc(27 + 255 + packet);
  page.write('OggS', 0, 'latin1');
  page.writeUInt32LE(serial, 14);
  page[26] = 255;
  page.fill(255, 27, 27 + 254);
  page[27 + 254] = 100;
  for (let i = 27 + 255; i < page.length; i++) page[i] = (i * 2654435761) >>> 24;
  const base = crc(page);
  // What bit b of the header byte at `at` adds to the CRC of the whole page.
  const contribution = (at, b) => crcZeros(crc(Buffer.from([1 << b])), page.length - at - 1);
  const granuleBits = Array.from({ length: 32 }, (_, b) => contribution(6 + (b >> 3), b & 7));
  const sequenceBits = Array.from({ length: 32 }, (_, b) => contribution(18 + (b >> 3), b & 7));
  const withBits = (value, table) => table.reduce((c, t, b) => ((value >>> b) & 1 ? (c ^ t) >>> 0 : c), 0);

  const count = Math.max(2, Math.ceil(bytes / page.length));
  const fd = fs.openSync(file, 'w');
  try {
    for (const h of headers) fs.writeSync(fd, h);
    const batch = 64;
    const chunk = Buffer.alloc(page.length * batch);
    for (let k = 0; k < count; k += batch) {
      const n = Math.min(batch, count - k);
      for (let j = 0; j < n; j++) {
        const index = k + j;
        const sequence = headers.length + index;
        const granule = (index + 1) * 4096;
        const last = index === count - 1;
        const out = chunk.subarray(j * page.length, (j + 1) * page.length);
        page.copy(out);
        out[5] = last ? 0x04 : 0;
        out.writeUInt32LE(granule, 6);
        out.writeUInt32LE(sequence, 18);
        // The flag byte is a header byte as well: the last page's counts too.
        const flags = last ? contribution(5, 2) : 0;
        out.writeUInt32LE((base ^ withBits(granule, granuleBits) ^ withBits(sequence, sequenceBits) ^ flags) >>> 0, 22);
      }
      fs.writeSync(fd, chunk, 0, n * page.length);
    }
  } finally {
    fs.closeSync(fd);
  }
  return { pages: headers.length + count };
}

// Runs `code` in a node process of its own under /usr/bin/time -v.
function measured(code, file) {
  const run = spawnSync('/usr/bin/time', ['-v', process.execPath, '-e', code, ROOT, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${code}: ${run.stderr}`);
  const field = (name) => new RegExp(`${name}: (.*)`).exec(run.stderr)?.[1]?.trim();
  return { peakRssMB: Math.round(Number(field('Maximum resident set size \\(kbytes\\)')) / 1024), wall: field('Elapsed \\(wall clock\\) time \\(h:mm:ss or m:ss\\)'),
    output: run.stdout.trim() };
}

function lastSequence(file) {
  const size = fs.statSync(file).size;
  const fd = fs.openSync(file, 'r');
  const tail = Buffer.alloc(Math.min(size, 256 * 1024));
  fs.readSync(fd, tail, 0, tail.length, size - tail.length);
  fs.closeSync(fd);
  return tail.readUInt32LE(tail.lastIndexOf('OggS') + 18);
}

function main() {
  const gb = Number(option('--gb') ?? 4);
  if (!(gb > 0)) throw new Error('--gb takes a size in GB');
  const file = path.join(os.tmpdir(), `melotag-bench-large-${process.pid}.oga`);
  const results = { date: new Date().toISOString(), root: ROOT, rows: [] };
  try {
    const made = makeLargeOgg(file, gb * 1e9);
    const size = fs.statSync(file).size;
    const before = lastSequence(file);
    console.log(`Ogg FLAC of ${(size / 1e9).toFixed(2)} GB, ${made.pages} pages`);
    const rows = [
      ['readTags', "require(process.argv[1]).readTags(process.argv[2]).then((t) => console.log(Object.keys(t).length))"],
      // 100 kB of comment takes two more pages: every later page is renumbered.
      ['writeTags, a comment that adds pages', "require(process.argv[1]).writeTags(process.argv[2], { comment: 'c'.repeat(100000) }).then(() => console.log('ok'))"],
    ];
    for (const [name, code] of rows) {
      const m = measured(code, file);
      results.rows.push({ name, fileGB: Number((size / 1e9).toFixed(2)), ...m });
      console.log(`${name.padEnd(40)} peak RSS ${String(m.peakRssMB).padStart(6)} MB   ${m.wall}`);
    }
    const after = lastSequence(file);
    results.lastPageRenumbered = { before, after };
    console.log(`last page's sequence number: ${before} before, ${after} after`);
    if (after <= before) throw new Error('the write did not renumber the later pages');
  } finally {
    if (!process.argv.includes('--keep')) fs.rmSync(file, { force: true });
  }
  fs.writeFileSync(path.join(__dirname, 'memory.json'), JSON.stringify(results, null, 1) + '\n');
}

main();
