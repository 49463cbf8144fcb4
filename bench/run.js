'use strict';
// `npm run bench`: builds the corpus and the floors once, then measures melotag against
// the libraries users pick today and against the floor of the work itself, in one run
// with a warm page cache. Prints a table, writes bench/results.json and bench/chart.svg.
// Each measurement runs in a child process of its own (same script, --child), so one
// library's heap, threads or crash never touches another's numbers.
//
// Options: --seconds S (time per throughput point, default 1.5), --quick (fewer points).

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const BUILD = path.join(ROOT, 'build-bench');
const CONCURRENCY = [1, 8, 64, 512];

// ---------------------------------------------------------------- child side

async function throughput(call, files, concurrency, seconds) {
  let next = 0, done = 0, failed = 0;
  const errors = new Map();
  const start = process.hrtime.bigint();
  const limit = start + BigInt(Math.round(seconds * 1e9));
  let stop = false;
  async function lane() {
    while (!stop) {
      const file = files[next++ % files.length];
      try {
        await call(file);
        done++;
      } catch (e) {
        failed++;
        const key = `${file.container}: ${e.message}`;
        errors.set(key, (errors.get(key) || 0) + 1);
      }
      if (next >= files.length && process.hrtime.bigint() >= limit) stop = true;
    }
  }
  await Promise.all(Array.from({ length: concurrency }, lane));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  return { concurrency, files: done, failed, seconds: elapsed, filesPerSecond: done / elapsed, errors: Object.fromEntries(errors) };
}

// One pass over `files` (writes that must meet each file fresh once).
async function onePass(call, files, concurrency) {
  let next = 0, failed = 0;
  const errors = new Map();
  const start = process.hrtime.bigint();
  async function lane() {
    while (next < files.length) {
      const file = files[next++];
      try {
        await call(file);
      } catch (e) {
        failed++;
        const key = `${file.container}: ${e.message}`;
        errors.set(key, (errors.get(key) || 0) + 1);
      }
    }
  }
  await Promise.all(Array.from({ length: concurrency }, lane));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const ok = files.length - failed;
  return { concurrency, files: ok, failed, seconds: elapsed, filesPerSecond: ok / elapsed, errors: Object.fromEntries(errors) };
}

function taglibRead(taglib, file) {
  const f = taglib.File.createFromPath(file.path);
  try {
    const t = f.tag;
    return [t.title, t.performers, t.album, t.year, t.genres, t.track, t.trackCount, t.albumArtists, t.comment,
      t.disc, t.pictures.length ? t.pictures[0].data.length : 0];
  } finally {
    f.dispose();
  }
}

const readers = {
  melotag: () => {
    const m = require(ROOT);
    return (file) => m.readTags(file.path);
  },
  floorAddon: () => {
    const floor = require(path.join(BUILD, 'Release', 'melotag_floor.node'));
    floor.load(path.join(BUILD, 'regions.txt'));
    return (file) => floor.read(file.path);
  },
  musicMetadata: async () => {
    const mm = await import('music-metadata');
    return (file) => mm.parseFile(file.path, { duration: false });
  },
  nodeId3: () => {
    const id3 = require('node-id3');
    return (file) => id3.Promise.read(file.path);
  },
  nodeId3Sync: () => {
    const id3 = require('node-id3');
    return async (file) => id3.read(file.path);
  },
  taglibSharp: () => {
    const taglib = require('node-taglib-sharp');
    return async (file) => taglibRead(taglib, file);
  },
};

function coverOf(name) {
  return fs.readFileSync(path.join(ROOT, 'bench', 'corpus', name));
}

const writers = {
  melotagTitle: () => {
    const m = require(ROOT);
    return (file) => m.writeTags(file.path, { title: 'A new title' });
  },
  melotagCover: () => {
    const m = require(ROOT);
    const data = coverOf('cover-write.jpg');
    return (file) => m.writeTags(file.path, { image: { data, mimeType: 'image/jpeg' } });
  },
  melotagToBuffer: () => {
    const m = require(ROOT);
    const buffers = new Map();
    return (file) => {
      if (!buffers.has(file.path)) buffers.set(file.path, fs.readFileSync(file.path));
      return m.writeTagsToBuffer(buffers.get(file.path), { title: 'A new title' });
    };
  },
  nodeId3Title: () => {
    const id3 = require('node-id3');
    return (file) => id3.Promise.update({ title: 'A new title' }, file.path);
  },
  nodeId3TitleSync: () => {
    const id3 = require('node-id3');
    return async (file) => {
      const r = id3.update({ title: 'A new title' }, file.path);
      if (r !== true) throw r;
    };
  },
  nodeId3Cover: () => {
    const id3 = require('node-id3');
    const imageBuffer = coverOf('cover-write.jpg');
    return (file) => id3.Promise.update({ image: { mime: 'image/jpeg', type: { id: 3 }, description: '', imageBuffer } }, file.path);
  },
  taglibSharpTitle: () => {
    const taglib = require('node-taglib-sharp');
    return async (file) => {
      const f = taglib.File.createFromPath(file.path);
      try {
        f.tag.title = 'A new title';
        f.save();
      } finally {
        f.dispose();
      }
    };
  },
  taglibSharpCover: () => {
    const taglib = require('node-taglib-sharp');
    const data = taglib.ByteVector.fromByteArray(coverOf('cover-write.jpg'));
    return async (file) => {
      const f = taglib.File.createFromPath(file.path);
      try {
        const picture = taglib.Picture.fromData(data);
        picture.type = taglib.PictureType.FrontCover;
        f.tag.pictures = [picture];
        f.save();
      } finally {
        f.dispose();
      }
    };
  },
};

async function child(job) {
  if (job.kind === 'memory') {
    const m = require(ROOT);
    const input = fs.readFileSync(job.file);
    const before = process.memoryUsage().rss;
    const out = await m.writeTagsToBuffer(input, { title: 'A new title' });
    return { fileBytes: input.length, outBytes: out.length, rssBeforeCall: before, peakRss: process.resourceUsage().maxRSS * 1024 };
  }
  if (job.kind === 'copy') {
    // Copying each file: read it whole and write it to a new file, as a save through a
    // temporary file would; and the kernel's own copy.
    const times = { readWrite: [], copyFile: [] };
    for (const file of job.files) {
      let t = process.hrtime.bigint();
      fs.writeFileSync(file.path + '.copy', fs.readFileSync(file.path));
      times.readWrite.push(Number(process.hrtime.bigint() - t) / 1e9);
      t = process.hrtime.bigint();
      fs.copyFileSync(file.path, file.path + '.copy2');
      times.copyFile.push(Number(process.hrtime.bigint() - t) / 1e9);
      fs.rmSync(file.path + '.copy');
      fs.rmSync(file.path + '.copy2');
    }
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    return { readWrite: mean(times.readWrite), copyFile: mean(times.copyFile) };
  }
  const make = readers[job.library] || writers[job.library];
  const call = await make();
  const points = [];
  for (const c of job.concurrency) {
    points.push(job.kind === 'read' ? await throughput(call, job.files, c, job.seconds) : await onePass(call, job.files, c));
  }
  return { points };
}

// ---------------------------------------------------------------- parent side

function runChild(job, env = {}) {
  const r = spawnSync(process.execPath, [__filename, '--child'], {
    input: JSON.stringify(job), env: { ...process.env, ...env }, maxBuffer: 1 << 28,
  });
  const out = r.stdout.toString();
  const line = out.trim().split('\n').pop();
  try {
    return JSON.parse(line);
  } catch {
    const why = (r.stderr.toString().trim().split('\n').pop() || `exit ${r.status} ${r.signal || ''}`).slice(0, 200);
    return { failedRun: why };
  }
}

function best(result) {
  if (!result || !result.points) return { filesPerSecond: 0, concurrency: null };
  return result.points.reduce((a, b) => (b.filesPerSecond > a.filesPerSecond ? b : a));
}

function at(result, c) {
  const p = result && result.points && result.points.find((x) => x.concurrency === c);
  return p ? p.filesPerSecond : 0;
}

function buildFloors(log) {
  log('Building the floors (build-bench/)...');
  execFileSync(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile', '-d', path.join(ROOT, 'bench', 'floor'),
    '--out', BUILD], { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] });
}

function warm(files) {
  for (const f of files) fs.readFileSync(f.path);
}

function copyFresh(files, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return files.map((f, i) => {
    const to = path.join(dir, `${i}-${path.basename(f.path)}`);
    fs.copyFileSync(f.path, to);
    return { ...f, path: to };
  });
}

function fmt(n) {
  if (!n) return '-';
  if (n >= 10) return Math.round(n).toLocaleString('en-US');
  return n.toPrecision(3);
}

function ratio(a, b) {
  return a && b ? a / b : null;
}

function chart(results, file) {
  const bars = [];
  const add = (label, value, group) => value && bars.push({ label, value, group });
  const r = results.read;
  for (const c of CONCURRENCY) add(`readTags ×${c}`, at(r.melotag, c), 'melotag');
  add('minimal add-on (best)', best(r.floorAddon).filesPerSecond, 'floor');
  add('C++ floor, 1 thread', results.floor.oneThread && results.floor.oneThread.filesPerSecond, 'floor');
  add(`C++ floor, ${results.machine.cpus} threads`, results.floor.allThreads && results.floor.allThreads.filesPerSecond, 'floor');
  add('music-metadata (best)', best(r.musicMetadata).filesPerSecond, 'peer');
  add('node-taglib-sharp', best(r.taglibSharp).filesPerSecond, 'peer');
  add('node-id3 (MP3, best)', Math.max(best(r.nodeId3).filesPerSecond, best(r.nodeId3Sync).filesPerSecond), 'peer');
  const max = Math.log10(Math.max(...bars.map((b) => b.value)) * 1.5);
  const min = 1;
  const W = 900, left = 230, row = 26;
  const H = 50 + bars.length * row + 30;
  const colour = { melotag: '#2b6cb0', floor: '#718096', peer: '#dd6b20' };
  const x = (v) => left + ((Math.log10(v) - min) / (max - min)) * (W - left - 90);
  let svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" font-family="sans-serif" font-size="13">\n`;
  svg += `<rect width="${W}" height="${H}" fill="white"/>\n<text x="10" y="24" font-size="16" font-weight="bold">Tag reads per second on the corpus (log scale)</text>\n`;
  bars.forEach((b, i) => {
    const y = 40 + i * row;
    svg += `<text x="${left - 8}" y="${y + 16}" text-anchor="end">${b.label}</text>`;
    svg += `<rect x="${left}" y="${y + 3}" width="${Math.max(1, x(b.value) - left).toFixed(1)}" height="${row - 8}" fill="${colour[b.group]}"/>`;
    svg += `<text x="${(x(b.value) + 6).toFixed(1)}" y="${y + 16}">${fmt(b.value)}</text>\n`;
  });
  for (let p = min; p <= max; p++) {
    const gx = x(10 ** p).toFixed(1);
    svg += `<line x1="${gx}" y1="38" x2="${gx}" y2="${H - 26}" stroke="#ddd"/><text x="${gx}" y="${H - 10}" text-anchor="middle" fill="#555">${fmt(10 ** p)}</text>\n`;
  }
  svg += '</svg>\n';
  fs.writeFileSync(file, svg);
}

async function main() {
  const args = process.argv.slice(2);
  const seconds = Number(args[args.indexOf('--seconds') + 1]) || 1.5;
  const quick = args.includes('--quick');
  const log = (s) => console.log(s);
  const { ensureCorpus, ensureHugeWav, ROOT: CORPUS } = require('./make-corpus');

  const manifest = ensureCorpus(log);
  const all = manifest.files.map((f) => ({ ...f, path: path.join(CORPUS, f.path) }));
  if (!fs.existsSync(path.join(CORPUS, 'cover-write.jpg'))) {
    // The written cover is a little larger than the corpus's, so it never fits the padding.
    const src = fs.readFileSync(path.join(CORPUS, manifest.covers.big));
    fs.writeFileSync(path.join(CORPUS, 'cover-write.jpg'), Buffer.concat([src, src.subarray(2, 30 * 1024)]));
  }
  buildFloors(log);
  // The add-on built beside the floors, from the same tree, unless another is named.
  if (!process.env.MELOTAG_ADDON) process.env.MELOTAG_ADDON = path.join(BUILD, 'Release', 'melotag.node');
  fs.writeFileSync(path.join(os.tmpdir(), 'melotag-bench-paths.txt'), all.map((f) => f.path).join('\n') + '\n');
  execFileSync(path.join(BUILD, 'regions'), [path.join(BUILD, 'regions.txt')], {
    input: fs.readFileSync(path.join(os.tmpdir(), 'melotag-bench-paths.txt')), stdio: ['pipe', 'ignore', 'ignore'],
  });

  // Which files melotag reads: a container that fails is reported and left out of every
  // comparison, so all libraries are measured on the same files.
  log('Checking which files melotag reads...');
  warm(all);
  const check = runChild({ kind: 'read', library: 'melotag', files: all, concurrency: [64], seconds: 0 });
  const failing = {};
  if (check.points) for (const [k, n] of Object.entries(check.points[0].errors)) failing[k] = n;
  const failedContainers = new Set(Object.keys(failing).map((k) => k.split(':')[0]));
  for (const [k, n] of Object.entries(failing)) log(`  NOT READ: ${k} (${n} calls)`);
  const files = all.filter((f) => !failedContainers.has(f.container));
  const big = files.filter((f) => f.big);
  const mp3 = files.filter((f) => f.container === 'mp3');
  log(`Measuring on ${files.length} files (${[...new Set(files.map((f) => f.container))].join(', ')}); ${big.length} of about 5 MB.`);
  warm(files);
  fs.writeFileSync(path.join(BUILD, 'regions.txt'), fs.readFileSync(path.join(BUILD, 'regions.txt'), 'utf8')
    .split('\n').filter((l) => files.some((f) => l.startsWith(f.path + '\t'))).join('\n') + '\n');

  // Which files node-taglib-sharp reads (by a try on each).
  const taglib = require('node-taglib-sharp');
  const taglibFiles = files.filter((f) => {
    try {
      taglibRead(taglib, f);
      return true;
    } catch {
      return false;
    }
  });
  const taglibContainers = [...new Set(taglibFiles.map((f) => f.container))];

  const results = {
    date: new Date().toISOString(),
    machine: { cpus: os.cpus().length, model: os.cpus()[0].model, node: process.version, platform: `${os.platform()} ${os.release()}` },
    corpus: { files: files.length, big: big.length, containers: [...new Set(files.map((f) => f.container))], notRead: failing },
    read: {}, write: {}, floor: {}, scaling: {}, memory: {},
  };
  const concurrency = quick ? [1, 64] : CONCURRENCY;
  const read = (library, set, c = concurrency) => runChild({ kind: 'read', library, files: set, concurrency: c, seconds });

  log('Reading...');
  results.read.melotag = read('melotag', files);
  results.read.floorAddon = read('floorAddon', files);
  results.read.musicMetadata = read('musicMetadata', files);
  results.read.taglibSharp = read('taglibSharp', taglibFiles, [1]);
  results.read.taglibSharp.containers = taglibContainers;
  results.read.melotagOnTaglibFiles = read('melotag', taglibFiles);
  results.read.melotagMp3 = read('melotag', mp3);
  results.read.nodeId3 = read('nodeId3', mp3);
  results.read.nodeId3Sync = read('nodeId3Sync', mp3, [1]);
  results.read.melotagBig = read('melotag', big);
  results.read.floorAddonBig = read('floorAddon', big);

  log('Floors...');
  const cpus = os.cpus().length;
  const regions = path.join(BUILD, 'regions.txt');
  const floor = (threads) => JSON.parse(execFileSync(path.join(BUILD, 'floor'), [regions, String(threads), String(seconds)]).toString());
  results.floor.oneThread = floor(1);
  results.floor.allThreads = floor(cpus);
  results.floor.memcpy5MB = JSON.parse(execFileSync(path.join(BUILD, 'floor'), ['--memcpy', String(5 * 1024 * 1024), String(seconds)]).toString());

  log('Scaling...');
  const threadCounts = [...new Set([1, 2, 4, 8, cpus])].filter((n) => n <= Math.max(cpus, 8));
  for (const n of threadCounts) {
    const env = { MELOTAG_THREADS: String(n) };
    results.scaling[n] = {
      all: best(runChild({ kind: 'read', library: 'melotag', files, concurrency: [512], seconds }, env)).filesPerSecond,
      big: best(runChild({ kind: 'read', library: 'melotag', files: big, concurrency: [512], seconds }, env)).filesPerSecond,
    };
  }

  log('Writing...');
  const work = path.join(CORPUS, 'work');
  const writeConc = quick ? [64] : [1, 8, 64];
  const write = (library, set, c = writeConc) => {
    // A fresh copy for every concurrency point: each file is met once, as it was made.
    const points = [];
    let failedRun;
    for (const conc of c) {
      const fresh = copyFresh(set, work);
      warm(fresh);
      const r = runChild({ kind: 'write', library, files: fresh, concurrency: [conc] });
      if (r.points) points.push(r.points[0]);
      else failedRun = r.failedRun;
      if (library.endsWith('Title') && r.points) {
        r.points[0].sizeChanged = fresh.filter((f) => fs.statSync(f.path).size !== f.size).length;
      }
    }
    return failedRun && !points.length ? { failedRun } : { points };
  };
  results.write.melotagTitle = write('melotagTitle', files);
  results.write.melotagTitleMp3 = write('melotagTitle', mp3);
  results.write.nodeId3Title = write('nodeId3Title', mp3);
  results.write.nodeId3TitleSync = write('nodeId3TitleSync', mp3, [1]);
  results.write.melotagTitleTaglibFiles = write('melotagTitle', taglibFiles);
  results.write.taglibSharpTitle = write('taglibSharpTitle', taglibFiles, [1]);
  results.write.melotagCover = write('melotagCover', files);
  results.write.melotagCoverBig = write('melotagCover', big);
  results.write.melotagCoverBigOne = write('melotagCover', big, [1]);
  results.write.melotagCoverMp3 = write('melotagCover', mp3);
  results.write.nodeId3Cover = write('nodeId3Cover', mp3);
  results.write.melotagCoverTaglibFiles = write('melotagCover', taglibFiles);
  results.write.taglibSharpCover = write('taglibSharpCover', taglibFiles, [1]);
  results.write.melotagToBufferBig = read('melotagToBuffer', big, quick ? [64] : [1, 8, 64]);
  {
    const fresh = copyFresh(big, work);
    results.write.copyBig = runChild({ kind: 'copy', files: fresh });
  }
  fs.rmSync(work, { recursive: true, force: true });

  log('Memory...');
  const huge = ensureHugeWav();
  results.memory = runChild({ kind: 'memory', file: huge });
  fs.rmSync(huge, { force: true });

  report(results);
  fs.writeFileSync(path.join(__dirname, 'results.json'), JSON.stringify(results, null, 1) + '\n');
  chart(results, path.join(__dirname, 'chart.svg'));
  log('\nWrote bench/results.json and bench/chart.svg.');
}

function report(results) {
  const r = results.read, w = results.write, fl = results.floor;
  const rows = [];
  const row = (what, values, note = '') => rows.push([what, ...values.map(fmt), note]);
  const mmBest = best(r.musicMetadata).filesPerSecond;
  const addonBest = best(r.floorAddon).filesPerSecond;
  const ourBest = best(r.melotag).filesPerSecond;
  const id3ReadBest = Math.max(best(r.nodeId3).filesPerSecond, best(r.nodeId3Sync).filesPerSecond);
  row('melotag readTags', CONCURRENCY.map((c) => at(r.melotag, c)));
  row('minimal add-on (same pool, least read)', CONCURRENCY.map((c) => at(r.floorAddon, c)));
  row('music-metadata parseFile', CONCURRENCY.map((c) => at(r.musicMetadata, c)));
  row(`node-taglib-sharp (sync; ${(r.taglibSharp.containers || []).join(' ')})`, [at(r.taglibSharp, 1), 0, 0, 0],
    `melotag on these: ${fmt(best(r.melotagOnTaglibFiles).filesPerSecond)}`);
  row('node-id3 read (MP3; sync at 1)', [at(r.nodeId3Sync, 1), at(r.nodeId3, 8), at(r.nodeId3, 64), at(r.nodeId3, 512)],
    `melotag on MP3: ${fmt(best(r.melotagMp3).filesPerSecond)}`);
  row('melotag readTags, 5 MB files', CONCURRENCY.map((c) => at(r.melotagBig, c)), `minimal add-on: ${fmt(best(r.floorAddonBig).filesPerSecond)}`);
  const wc = [1, 8, 64];
  const wrow = (what, res, note) => row(what, [...wc.map((c) => at(res, c)), 0], note);
  wrow('writeTags title (in padding)', w.melotagTitle, `files resized: ${w.melotagTitle.points ? w.melotagTitle.points[0].sizeChanged : '-'}`);
  wrow('writeTags title, MP3', w.melotagTitleMp3);
  wrow('node-id3 update title, MP3 (sync at 1)', { points: [...(w.nodeId3TitleSync.points || []).filter((p) => p.concurrency === 1), ...(w.nodeId3Title.points || []).filter((p) => p.concurrency > 1)] });
  wrow('writeTags title, taglib-sharp files', w.melotagTitleTaglibFiles);
  wrow('node-taglib-sharp title (sync)', w.taglibSharpTitle);
  wrow('writeTags 330 KB cover (no fit)', w.melotagCover);
  wrow('writeTags cover, 5 MB files', w.melotagCoverBig);
  wrow('writeTags cover, MP3', w.melotagCoverMp3);
  wrow('node-id3 update cover, MP3', w.nodeId3Cover);
  wrow('writeTags cover, taglib-sharp files', w.melotagCoverTaglibFiles);
  wrow('node-taglib-sharp cover (sync)', w.taglibSharpCover);
  wrow('writeTagsToBuffer, 5 MB files', w.melotagToBufferBig);

  const head = ['files/s', ...CONCURRENCY.map((c) => `×${c}`), ''];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((x) => String(x[i]).length)));
  const line = (cells) => '| ' + cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ') + ' |';
  console.log('\n' + line(head));
  console.log('|' + widths.map((n) => '-'.repeat(n + 2)).join('|') + '|');
  for (const x of rows) console.log(line(x));

  const cpus = results.machine.cpus;
  const sc = results.scaling;
  console.log(`\nFloors: C++ least read ${fmt(fl.oneThread.filesPerSecond)} files/s on 1 thread, ${fmt(fl.allThreads.filesPerSecond)} on ${cpus}` +
    ` (${fmt(fl.oneThread.bytesPerFile)} bytes read per file); memcpy of 5 MB ${fmt(fl.memcpy5MB.millis)} ms.`);
  console.log('Scaling (files/s at 512 in flight, MELOTAG_THREADS=n): ' +
    Object.entries(sc).map(([n, v]) => `${n}: ${fmt(v.all)} (5 MB files ${fmt(v.big)})`).join('; '));
  const m = results.memory;
  if (m.peakRss) console.log(`Memory: writeTagsToBuffer on a ${fmt(m.fileBytes / 1e6)} MB WAV: peak RSS ${fmt(m.peakRss / 1e6)} MB` +
    ` (${(m.peakRss / m.fileBytes).toFixed(2)}× the file; ${((m.peakRss - m.rssBeforeCall) / m.fileBytes).toFixed(2)}× above the RSS before the call, which holds the input).`);

  const bigCover = best(w.melotagCoverBigOne);
  const rewriteSeconds = bigCover.filesPerSecond ? 1 / bigCover.filesPerSecond : null;
  const scaleKey = String(cpus);
  const targets = [
    ['readTags best / music-metadata best', ratio(ourBest, mmBest), '≥ 75'],
    ['minimal add-on best / readTags best', ratio(addonBest, ourBest), '≤ 1.6'],
    ['readTags latency / minimal add-on latency, 1 in flight', ratio(at(r.floorAddon, 1), at(r.melotag, 1)), '≤ 1.5'],
    [`readTags on 5 MB files, ${cpus} threads / 1 thread`, ratio(sc[scaleKey] && sc[scaleKey].big, sc[1] && sc[1].big), cpus >= 15 ? '≥ 12' : `near ${cpus}`],
    ['writeTags title best / node-id3 best (MP3)', ratio(best(w.melotagTitleMp3).filesPerSecond,
      Math.max(best(w.nodeId3Title).filesPerSecond, best(w.nodeId3TitleSync).filesPerSecond)), '≥ 13'],
    ['5 MB rewrite / copying the file (read+write)', rewriteSeconds && w.copyBig.readWrite ? rewriteSeconds / w.copyBig.readWrite : null, '≤ 2'],
    ['5 MB rewrite / copying the file (copy_file_range)', rewriteSeconds && w.copyBig.copyFile ? rewriteSeconds / w.copyBig.copyFile : null, ''],
    ['writeTagsToBuffer peak RSS / file size', m.peakRss ? m.peakRss / m.fileBytes : null, '≤ 2.5'],
    ['readTags best / node-id3 best (MP3)', ratio(best(r.melotagMp3).filesPerSecond, id3ReadBest), ''],
    ['readTags best / node-taglib-sharp', ratio(best(r.melotagOnTaglibFiles).filesPerSecond, at(r.taglibSharp, 1)), ''],
  ];
  results.targets = Object.fromEntries(targets.map(([k, v, t]) => [k, { ratio: v, target: t }]));
  console.log('\nRatios:');
  for (const [k, v, t] of targets) console.log(`  ${k.padEnd(58)} ${v == null ? '-' : v.toFixed(2).padStart(8)}  ${t}`);
  const notes = Object.entries(results.corpus.notRead);
  if (notes.length) console.log(`\nLeft out (melotag could not read them): ${notes.map(([k, n]) => `${k} ×${n}`).join('; ')}`);
  for (const [name, res] of [...Object.entries(r), ...Object.entries(w)]) {
    if (res && res.failedRun) console.log(`  run failed: ${name}: ${res.failedRun}`);
    for (const p of (res && res.points) || []) {
      const errs = Object.entries(p.errors || {});
      if (errs.length) console.log(`  ${name} ×${p.concurrency}: ${errs.slice(0, 4).map(([k, n]) => `${k} (${n})`).join('; ')}`);
    }
  }
}

if (process.argv[2] === '--child') {
  const job = JSON.parse(fs.readFileSync(0, 'utf8'));
  child(job).then((r) => {
    process.stdout.write(JSON.stringify(r) + '\n');
    process.exit(0);
  }, (e) => {
    process.stderr.write(`${e && e.stack}\n`);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
