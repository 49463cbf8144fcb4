'use strict';
// Part of `npm run bench`: what the journal of a change in place costs. Each row times one
// kind of change on copies of a few-MB file, made here with ffmpeg:
// - a small write within the padding (one page: no journal);
// - a 3 MB cover over one as large, within the padding (journalled: the cover's old bytes);
// - a growing write on a file with two names (in place, journalled: the whole tail);
// - the same growing write on a file with one name (a new file renamed over it), to compare.
// Then the peak memory of readCoverImageFromFile on a FLAC file of --gb GB (default 1; its
// audio is a hole, so it costs no disk), measured by /usr/bin/time -v.
//
// Options: --addon FILE (the add-on to measure; another build gives the figures to compare
// with), --rounds N (default 20). Writes bench/in-place.json.

const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const option = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : undefined);
const addonPath = option('--addon') ? path.resolve(option('--addon')) : undefined;
if (addonPath) process.env.MELOTAG_ADDON = addonPath;
const melotag = require('..');
const rounds = Number(option('--rounds') ?? 20);

const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082', 'hex');
const cover = (fill, size) => Buffer.concat([png, Buffer.alloc(size, fill)]);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timeChange(dir, base, prepare, change) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const file = path.join(dir, `${i}.flac`);
    fs.writeFileSync(file, base);
    prepare(file);
    const started = process.hrtime.bigint();
    await change(file);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  return { medianMs: Number(median(times).toFixed(2)), rounds };
}

// A FLAC file of about `bytes`: ffmpeg's header and a cover, then a hole where its audio would be.
async function sparseFlac(file, bytes) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'flac', file]);
  fs.writeFileSync(file, await melotag.writeCoverImageToBuffer(fs.readFileSync(file), cover(0x43, 2 << 20)));
  fs.truncateSync(file, bytes);
}

function coverReadMemory(file) {
  const code = 'require(process.argv[1]).readCoverImageFromFile(process.argv[2]).then((c) => console.log(c.length))';
  const run = spawnSync('/usr/bin/time', ['-v', process.execPath, '-e', code, path.join(__dirname, '..'), file],
    { encoding: 'utf8', env: process.env });
  if (run.status !== 0) throw new Error(run.stderr);
  const field = (name) => new RegExp(`${name}: (.*)`).exec(run.stderr)?.[1]?.trim();
  return { peakRssMB: Math.round(Number(field('Maximum resident set size \\(kbytes\\)')) / 1024),
    wall: field('Elapsed \\(wall clock\\) time \\(h:mm:ss or m:ss\\)'), coverBytes: Number(run.stdout.trim()) };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-bench-in-place-'));
  const results = { date: new Date().toISOString(), addon: addonPath ?? 'this build', rows: [] };
  try {
    const source = path.join(dir, 'source.flac');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'anoisesrc=a=0.3:r=44100', '-t', '16', '-c:a', 'flac', source]);
    const plain = fs.readFileSync(source);
    const withCover = await melotag.writeCoverImageToBuffer(plain, cover(0x41, 3 << 20));
    const secondName = (file) => fs.linkSync(file, `${file}.second`);
    const growing = { title: 'grown '.repeat(2000), image: { data: cover(0x44, 256 << 10) } };
    const rows = [
      ['a title within the padding (one page, no journal)', withCover, () => {}, (f) => melotag.writeTags(f, { title: 'a new title' })],
      ['a 3 MB cover over one as large (journalled)', withCover, () => {}, (f) => melotag.writeCoverImageToFile(f, cover(0x42, 3 << 20))],
      ['a growing write, two names (in place, journalled)', plain, secondName, (f) => melotag.writeTags(f, growing)],
      ['a growing write, one name (a new file)', plain, () => {}, (f) => melotag.writeTags(f, growing)],
    ];
    console.log(`${(plain.length / 1e6).toFixed(1)} MB FLAC, median of ${rounds} changes each`);
    for (const [name, base, prepare, change] of rows) {
      const row = { name, ...(await timeChange(dir, base, prepare, change)) };
      results.rows.push(row);
      console.log(`${name.padEnd(52)} ${String(row.medianMs).padStart(8)} ms`);
      for (const leftover of fs.readdirSync(dir)) if (leftover.endsWith('.flac') || leftover.endsWith('.second')) fs.rmSync(path.join(dir, leftover));
    }
    const gb = Number(option('--gb') ?? 1);
    const large = path.join(dir, 'large.flac');
    await sparseFlac(large, Math.round(gb * 1e9));
    results.coverRead = { fileGB: gb, ...coverReadMemory(large) };
    console.log(`readCoverImageFromFile on a ${gb} GB FLAC: peak RSS ${results.coverRead.peakRssMB} MB, ${results.coverRead.wall}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  fs.writeFileSync(path.join(__dirname, 'in-place.json'), JSON.stringify(results, null, 1) + '\n');
}

main();
