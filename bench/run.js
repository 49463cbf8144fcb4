'use strict';
// `npm run bench`: builds the corpus and the floors once, then measures melotag against
// the libraries users pick today and against the floor of the work itself, in one run
// with a warm page cache. Prints a table, writes bench/results.json and bench/chart.svg.
// Each measurement runs in a child process of its own (same script, --child), so one
// library's heap, threads or crash never touches another's numbers.
//
// Options: --seconds S (time per throughput point, default 1.5), --quick (fewer points),
// --repeat R (rounds of the measurements the ratios come from, default 3: each ratio is
// reported as the median of the rounds with its spread), --wasm (only the WebAssembly
// build's rows, once a round).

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

// The files' bytes, read once before the clock starts: the calls measured take bytes in memory.
function preload(files) {
  return new Map((files || []).map((file) => [file.path, fs.readFileSync(file.path)]));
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
  musicMetadataDuration: async () => {
    const mm = await import('music-metadata');
    return (file) => mm.parseFile(file.path, { duration: true });
  },
  // The reads added after readTags, measured where this build has them.
  melotagMetadata: () => {
    const m = require(ROOT);
    return (file) => m.readMetadata(file.path);
  },
  melotagMetadataNoPictures: () => {
    const m = require(ROOT);
    return (file) => m.readMetadata(file.path, { pictures: false });
  },
  melotagMetadataSummary: () => {
    const m = require(ROOT);
    return (file) => m.readMetadata(file.path, { full: false });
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
  // One thread, bytes in memory: the WebAssembly build and the peers that run where it does.
  melotagWasm: async (files) => {
    const m = await import(require('node:url').pathToFileURL(path.join(ROOT, 'wasm', 'index.mjs')));
    await m.init(fs.readFileSync(path.join(ROOT, 'wasm', 'melotag.wasm')));
    const bytes = preload(files);
    return (file) => m.readTagsFromBuffer(bytes.get(file.path));
  },
  musicMetadataBuffer: async (files) => {
    const mm = await import('music-metadata');
    const bytes = preload(files);
    return (file) => mm.parseBuffer(bytes.get(file.path), undefined, { duration: false });
  },
  taglibWasm: async (files) => {
    const { TagLib } = await import('taglib-wasm');
    const taglib = await TagLib.initialize();
    const bytes = preload(files);
    return async (file) => {
      const f = await taglib.open(bytes.get(file.path));
      try {
        const t = f.tag();
        return [t.title, t.artist, t.album, t.year, t.genre, t.track, t.comment];
      } finally {
        f.dispose();
      }
    };
  },
};

// Files whose length no header stores, so that readMetadata walks their frames (or, for
// a constant bitrate, counts them from the size): ADTS, and MPEG audio whose first frame
// holds no Xing, Info or VBRI header.
function needsFrameWalk(file) {
  if (file.container === 'aac') return true;
  if (file.container !== 'mp3') return false;
  const fd = fs.openSync(file.path, 'r');
  try {
    const head = Buffer.alloc(10);
    fs.readSync(fd, head, 0, 10, 0);
    const start = head.toString('latin1', 0, 3) === 'ID3'
      ? 10 + ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f)) : 0;
    const frame = Buffer.alloc(192);
    fs.readSync(fd, frame, 0, frame.length, start);
    return !/Xing|Info|VBRI/.test(frame.toString('latin1'));
  } finally {
    fs.closeSync(fd);
  }
}

function coverOf(name) {
  return fs.readFileSync(path.join(ROOT, 'bench', 'corpus', name));
}

const writers = {
  melotagTitle: () => {
    const m = require(ROOT);
    return (file) => m.writeTags(file.path, { title: 'A new title' });
  },
  melotagMetadataTitle: () => {
    const m = require(ROOT);
    return (file) => m.writeMetadata(file.path, { fields: { title: 'A new title' } });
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
  if (job.kind === 'exports') return { exports: Object.keys(require(ROOT)) };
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
    // And the copy made durable as a save that moves the audio makes it: written beside
    // the file, flushed, renamed over a name, and the folder flushed.
    const times = { readWrite: [], copyFile: [], durable: [] };
    for (const file of job.files) {
      let t = process.hrtime.bigint();
      fs.writeFileSync(file.path + '.copy', fs.readFileSync(file.path));
      times.readWrite.push(Number(process.hrtime.bigint() - t) / 1e9);
      t = process.hrtime.bigint();
      fs.copyFileSync(file.path, file.path + '.copy2');
      times.copyFile.push(Number(process.hrtime.bigint() - t) / 1e9);
      t = process.hrtime.bigint();
      const fd = fs.openSync(file.path + '.copy3', 'w');
      fs.writeSync(fd, fs.readFileSync(file.path));
      fs.fsyncSync(fd);
      fs.closeSync(fd);
      fs.renameSync(file.path + '.copy3', file.path + '.copy4');
      const dir = fs.openSync(path.dirname(file.path), 'r');
      fs.fsyncSync(dir);
      fs.closeSync(dir);
      times.durable.push(Number(process.hrtime.bigint() - t) / 1e9);
      for (const suffix of ['.copy', '.copy2', '.copy4']) fs.rmSync(file.path + suffix);
    }
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    return { readWrite: mean(times.readWrite), copyFile: mean(times.copyFile), durable: mean(times.durable) };
  }
  const make = readers[job.library] || writers[job.library];
  const call = await make(job.files);
  const points = [];
  for (const c of job.concurrency) {
    points.push(job.kind === 'read' ? await throughput(call, job.files, c, job.seconds) : await onePass(call, job.files, c));
  }
  return { points };
}

// ---------------------------------------------------------------- parent side

function runChild(job, env = {}, prefix = [], runtime = process.execPath) {
  const [command, ...args] = [...prefix, runtime, __filename, '--child'];
  const r = spawnSync(command, args, {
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

function median(values) {
  const v = values.filter((x) => x != null && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One result per key from several rounds: each point's files/s (or each number of a
// result without points) is the median of the rounds, with the rounds' range beside it.
function mergeRounds(rounds) {
  const merged = {};
  for (const key of new Set(rounds.flatMap((r) => Object.keys(r)))) {
    const all = rounds.map((r) => r[key]).filter(Boolean);
    const withPoints = all.filter((r) => r.points);
    if (withPoints.length) {
      const points = withPoints[0].points.map((p) => {
        const same = withPoints.map((r) => r.points.find((q) => q.concurrency === p.concurrency)).filter(Boolean);
        const fps = same.map((q) => q.filesPerSecond);
        return { ...p, filesPerSecond: median(fps), range: [Math.min(...fps), Math.max(...fps)], rounds: fps.length };
      });
      merged[key] = { points };
    } else if (all.length && !all[0].failedRun) {
      merged[key] = Object.fromEntries(Object.keys(all[0]).map((k) => [k, median(all.map((r) => r[k]))]));
    } else {
      merged[key] = all[0] || { failedRun: 'not measured' };
    }
  }
  return merged;
}

// { n: { all, big } } from several rounds, by the median.
function medianTable(rounds) {
  const out = {};
  for (const n of new Set(rounds.flatMap((r) => Object.keys(r)))) {
    out[n] = { all: median(rounds.map((r) => r[n] && r[n].all)), big: median(rounds.map((r) => r[n] && r[n].big)) };
  }
  return out;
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
  if (r.melotagMetadata) {
    add('readMetadata (best)', best(r.melotagMetadata).filesPerSecond, 'melotag');
    add('readMetadata, no picture bytes (best)', best(r.melotagMetadataNoPictures).filesPerSecond, 'melotag');
    if (r.melotagMetadataSummaryCounted) {
      add('readTags, stored length (best)', best(r.melotagCounted).filesPerSecond, 'melotag');
      add('readMetadata { full: false }, the same (best)', best(r.melotagMetadataSummaryCounted).filesPerSecond, 'melotag');
    }
  }
  add('music-metadata (best)', best(r.musicMetadata).filesPerSecond, 'peer');
  if (r.musicMetadataDuration) add('music-metadata, duration on (best)', best(r.musicMetadataDuration).filesPerSecond, 'peer');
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

// The WebAssembly build where its peers run: one thread, bytes in memory, on the files
// each peer reads (taglib-wasm, when installed, on those it opens without an error).
// taglib-wasm needs Node 22.6 or later: on an older Node the rows run in Bun (from its
// npm package), all of them, so that they share one runtime; the pair with
// music-metadata is then measured in Node too, where most of its users run it.
function measureWasm(files, seconds) {
  const read = {};
  const [major, minor] = process.versions.node.split('.').map(Number);
  const bun = path.join(ROOT, 'node_modules', '.bin', 'bun');
  const recentNode = major > 22 || (major === 22 && minor >= 6);
  const runtime = recentNode || !fs.existsSync(bun) ? process.execPath : bun;
  const readOne = (library, set, time = seconds) => runChild({ kind: 'read', library, files: set, concurrency: [1], seconds: time }, {}, [], runtime);
  read.melotagWasm = readOne('melotagWasm', files);
  read.musicMetadataBuffer = readOne('musicMetadataBuffer', files);
  const probe = readOne('taglibWasm', files, 0);
  if (probe.points) {
    const failed = new Set(Object.keys(probe.points[0].errors).map((k) => k.split(':')[0]));
    const taglibWasmFiles = files.filter((f) => !failed.has(f.container));
    read.taglibWasm = readOne('taglibWasm', taglibWasmFiles);
    read.taglibWasm.containers = [...new Set(taglibWasmFiles.map((f) => f.container))];
    read.melotagWasmOnTaglibWasmFiles = readOne('melotagWasm', taglibWasmFiles);
  }
  if (runtime !== process.execPath) {
    const inNode = (library) => runChild({ kind: 'read', library, files, concurrency: [1], seconds }, {}, []);
    read.melotagWasmNode = inNode('melotagWasm');
    read.musicMetadataBufferNode = inNode('musicMetadataBuffer');
  }
  const version = runtime === bun ? `Bun ${execFileSync(bun, ['--version'], { encoding: 'utf8' }).trim()}` : `Node ${process.version}`;
  return { runtime: version, read };
}

// `--wasm`: only the WebAssembly rows, a line of figures per round.
function wasmRounds(files, seconds, repeat, log) {
  const perSecond = (res) => Math.round(at(res, 1) || 0);
  for (let round = 1; round <= repeat; round++) {
    const { runtime, read } = measureWasm(files, seconds);
    const parts = [`melotag/wasm ${perSecond(read.melotagWasm)}`, `music-metadata ${perSecond(read.musicMetadataBuffer)}`,
      `(${ratio(perSecond(read.melotagWasm), perSecond(read.musicMetadataBuffer))?.toFixed(1)}×)`];
    if (read.taglibWasm) {
      parts.push(`; on taglib-wasm's files: melotag/wasm ${perSecond(read.melotagWasmOnTaglibWasmFiles)}, taglib-wasm ${perSecond(read.taglibWasm)}`,
        `(${ratio(perSecond(read.melotagWasmOnTaglibWasmFiles), perSecond(read.taglibWasm))?.toFixed(1)}×)`);
    }
    if (read.melotagWasmNode) {
      parts.push(`; Node ${process.version}: melotag/wasm ${perSecond(read.melotagWasmNode)}, music-metadata ${perSecond(read.musicMetadataBufferNode)}`,
        `(${ratio(perSecond(read.melotagWasmNode), perSecond(read.musicMetadataBufferNode))?.toFixed(1)}×)`);
    }
    log(`Round ${round} (${runtime}), files/s: ${parts.join(' ').replace(/ ;/g, ';')}`);
  }
}

async function main() {
  const args = process.argv.slice(2);
  const seconds = Number(args[args.indexOf('--seconds') + 1]) || 1.5;
  const quick = args.includes('--quick');
  const repeat = Math.max(1, Number(args[args.indexOf('--repeat') + 1]) || 3);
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
  const walked = files.filter(needsFrameWalk);
  const counted = files.filter((f) => !walked.includes(f));
  log(`Measuring on ${files.length} files (${[...new Set(files.map((f) => f.container))].join(', ')}); ${big.length} of about 5 MB.`);
  warm(files);
  if (args.includes('--wasm')) return wasmRounds(files, seconds, repeat, log);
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
    frameWalk: { files: walked.length, big: walked.filter((f) => f.big).length },
    load: { before: os.loadavg() },
    read: {}, write: {}, floor: {}, scaling: {}, memory: {},
  };
  const concurrency = quick ? [1, 64] : CONCURRENCY;
  const read = (library, set, c = concurrency, env = {}) => runChild({ kind: 'read', library, files: set, concurrency: c, seconds }, env);
  const exported = new Set(runChild({ kind: 'exports' }).exports || []);
  const has = (name) => exported.has(name);
  const cpus = os.cpus().length;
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

  // The measurements the ratios come from, once per round, the libraries taking turns so
  // that a change in the machine's load shows in every one of them.
  const threadCounts = [...new Set([1, 2, 4, 8, cpus - 1, cpus])].filter((n) => n >= 1 && n <= Math.max(cpus, 8));
  const hasTaskset = spawnSync('taskset', ['-c', '0,1', 'true']).status === 0 && cpus > 2;
  const sweep = (env, prefix = []) => ({
    all: best(runChild({ kind: 'read', library: 'melotag', files, concurrency: [512], seconds }, env, prefix)).filesPerSecond,
    big: best(runChild({ kind: 'read', library: 'melotag', files: big, concurrency: [512], seconds }, env, prefix)).filesPerSecond,
  });
  function round(i) {
    log(`Round ${i + 1} of ${repeat}: reading...`);
    const r = { read: {}, write: {}, scaling: {}, scalingTwoCpus: {} };
    r.read.melotag = read('melotag', files);
    r.read.floorAddon = read('floorAddon', files);
    r.read.musicMetadata = read('musicMetadata', files);
    r.read.melotagBig = read('melotag', big);
    r.read.floorAddonBig = read('floorAddon', big);
    if (has('readMetadata')) {
      r.read.melotagMetadata = read('melotagMetadata', files);
      r.read.melotagMetadataNoPictures = read('melotagMetadataNoPictures', files);
      r.read.melotagCounted = read('melotag', counted);
      r.read.melotagMetadataSummaryCounted = read('melotagMetadataSummary', counted);
      r.read.melotagWalked = read('melotag', walked);
      r.read.melotagMetadataSummaryWalked = read('melotagMetadataSummary', walked);
      r.read.musicMetadataDuration = read('musicMetadataDuration', files, quick ? [64] : [1, 8, 64]);
    }
    log(`Round ${i + 1} of ${repeat}: threads...`);
    for (const n of threadCounts) r.scaling[n] = sweep({ MELOTAG_THREADS: String(n) });
    r.scaling.default = sweep({ MELOTAG_THREADS: '' });
    if (hasTaskset) {
      for (const n of [1, 2]) r.scalingTwoCpus[n] = sweep({ MELOTAG_THREADS: String(n) }, ['taskset', '-c', '0,1']);
      r.scalingTwoCpus.default = sweep({ MELOTAG_THREADS: '' }, ['taskset', '-c', '0,1']);
    }
    log(`Round ${i + 1} of ${repeat}: writing...`);
    r.write.melotagTitleMp3 = write('melotagTitle', mp3);
    r.write.nodeId3Title = write('nodeId3Title', mp3);
    if (has('writeMetadata')) r.write.melotagMetadataTitleMp3 = write('melotagMetadataTitle', mp3);
    r.write.melotagCoverBigOne = write('melotagCover', big, [1]);
    {
      const fresh = copyFresh(big, work);
      r.write.copyBig = runChild({ kind: 'copy', files: fresh });
    }
    return r;
  }
  results.rounds = Array.from({ length: repeat }, (_, i) => round(i));
  Object.assign(results.read, mergeRounds(results.rounds.map((r) => r.read)));
  Object.assign(results.write, mergeRounds(results.rounds.map((r) => r.write)));
  results.scaling = medianTable(results.rounds.map((r) => r.scaling));
  results.scalingTwoCpus = medianTable(results.rounds.map((r) => r.scalingTwoCpus));

  log('Reading (once)...');
  results.read.taglibSharp = read('taglibSharp', taglibFiles, [1]);
  results.read.taglibSharp.containers = taglibContainers;
  results.read.melotagOnTaglibFiles = read('melotag', taglibFiles);
  results.read.melotagMp3 = read('melotag', mp3);
  results.read.nodeId3 = read('nodeId3', mp3);
  results.read.nodeId3Sync = read('nodeId3Sync', mp3, [1]);

  if (fs.existsSync(path.join(ROOT, 'wasm', 'melotag.wasm'))) {
    log('WebAssembly (once)...');
    const wasm = measureWasm(files, seconds);
    results.wasmRuntime = wasm.runtime;
    Object.assign(results.read, wasm.read);
  }

  log('Floors...');
  const regions = path.join(BUILD, 'regions.txt');
  const floor = (threads) => JSON.parse(execFileSync(path.join(BUILD, 'floor'), [regions, String(threads), String(seconds)]).toString());
  results.floor.oneThread = floor(1);
  results.floor.allThreads = floor(cpus);
  results.floor.memcpy5MB = JSON.parse(execFileSync(path.join(BUILD, 'floor'), ['--memcpy', String(5 * 1024 * 1024), String(seconds)]).toString());

  log('Writing (once)...');
  results.write.melotagTitle = write('melotagTitle', files);
  results.write.nodeId3TitleSync = write('nodeId3TitleSync', mp3, [1]);
  results.write.melotagTitleTaglibFiles = write('melotagTitle', taglibFiles);
  results.write.taglibSharpTitle = write('taglibSharpTitle', taglibFiles, [1]);
  results.write.melotagCover = write('melotagCover', files);
  results.write.melotagCoverBig = write('melotagCover', big);
  results.write.melotagCoverMp3 = write('melotagCover', mp3);
  results.write.nodeId3Cover = write('nodeId3Cover', mp3);
  results.write.melotagCoverTaglibFiles = write('melotagCover', taglibFiles);
  results.write.taglibSharpCover = write('taglibSharpCover', taglibFiles, [1]);
  results.write.melotagToBufferBig = read('melotagToBuffer', big, quick ? [64] : [1, 8, 64]);
  fs.rmSync(work, { recursive: true, force: true });

  log('Memory...');
  const huge = ensureHugeWav();
  results.memory = runChild({ kind: 'memory', file: huge });
  fs.rmSync(huge, { force: true });

  results.load.after = os.loadavg();
  report(results);
  fs.writeFileSync(path.join(__dirname, 'results.json'), JSON.stringify(results, null, 1) + '\n');
  chart(results, path.join(__dirname, 'chart.svg'));
  log('\nWrote bench/results.json and bench/chart.svg.');
}

// The aims, computed from one set of results (a round's, or the merged one). The
// measurements made once come from `once`.
function ratiosOf(r, w, sc, sc2, once, cpus) {
  const bestOf = (res) => best(res).filesPerSecond;
  const sweepBest = (table, key) => Math.max(...Object.entries(table || {}).filter(([n]) => n !== 'default').map(([, v]) => v[key] || 0));
  const dflt = (table, key) => table && table.default && table.default[key];
  const bigCover = best(w.melotagCoverBigOne);
  const rewriteSeconds = bigCover.filesPerSecond ? 1 / bigCover.filesPerSecond : null;
  const copy = w.copyBig || {};
  const m = once.memory || {};
  const id3ReadBest = Math.max(bestOf(once.read.nodeId3), bestOf(once.read.nodeId3Sync));
  const rows = [
    ['readTags best, files/s', bestOf(r.melotag), '≥ 150,000'],
    ['readTags best / music-metadata best', ratio(bestOf(r.melotag), bestOf(r.musicMetadata)), '≥ 75'],
    ['minimal add-on best / readTags best', ratio(bestOf(r.floorAddon), bestOf(r.melotag)), '≤ 1.6'],
    ['readTags latency / minimal add-on latency, 1 in flight', ratio(at(r.floorAddon, 1), at(r.melotag, 1)), '≤ 1.5'],
    [`readTags on 5 MB files, ${cpus} threads / 1 thread`, ratio(sc[cpus] && sc[cpus].big, sc[1] && sc[1].big), cpus >= 15 ? '≥ 12' : `near ${cpus}`],
    ['default pool / best MELOTAG_THREADS, all files, ×512', ratio(dflt(sc, 'all'), sweepBest(sc, 'all')), '≥ 1'],
    ['default pool / best MELOTAG_THREADS, 5 MB files, ×512', ratio(dflt(sc, 'big'), sweepBest(sc, 'big')), '≥ 1'],
    ['the same on 2 CPUs (taskset), all files', ratio(dflt(sc2, 'all'), sweepBest(sc2, 'all')), '≥ 1'],
    ['the same on 2 CPUs (taskset), 5 MB files', ratio(dflt(sc2, 'big'), sweepBest(sc2, 'big')), '≥ 1'],
    ['writeTags title best / node-id3 best (MP3)', ratio(bestOf(w.melotagTitleMp3),
      Math.max(bestOf(w.nodeId3Title), bestOf(once.write.nodeId3TitleSync))), '≥ 13'],
    ['5 MB rewrite / copying the file (read+write)', rewriteSeconds && copy.readWrite ? rewriteSeconds / copy.readWrite : null, '≤ 2'],
    ['5 MB rewrite / copying the file (copy_file_range)', rewriteSeconds && copy.copyFile ? rewriteSeconds / copy.copyFile : null, ''],
    ['5 MB rewrite / a copy flushed to disk as the save flushes it', rewriteSeconds && copy.durable ? rewriteSeconds / copy.durable : null, '≤ 2'],
    ['writeTagsToBuffer peak RSS / file size', m.peakRss ? m.peakRss / m.fileBytes : null, '≤ 2.5'],
  ];
  if (r.melotagMetadata) {
    const mmd = bestOf(r.musicMetadataDuration);
    rows.push(['readMetadata best / music-metadata (duration on) best', ratio(bestOf(r.melotagMetadata), mmd), '']);
    rows.push(['readMetadata without picture bytes best / the same', ratio(bestOf(r.melotagMetadataNoPictures), mmd), '']);
    rows.push(['readMetadata { full: false } best / readTags best, stored length',
      ratio(bestOf(r.melotagMetadataSummaryCounted), bestOf(r.melotagCounted)), '≥ 0.8']);
    rows.push(['the same, files whose frames are walked',
      ratio(bestOf(r.melotagMetadataSummaryWalked), bestOf(r.melotagWalked)), '']);
    rows.push(['readMetadata best / readTags best, all files', ratio(bestOf(r.melotagMetadata), bestOf(r.melotag)), '']);
  }
  if (w.melotagMetadataTitleMp3) {
    rows.push(['writeMetadata title best / node-id3 best (MP3)', ratio(bestOf(w.melotagMetadataTitleMp3),
      Math.max(bestOf(w.nodeId3Title), bestOf(once.write.nodeId3TitleSync))), '']);
  }
  rows.push(['readTags best / node-id3 best (MP3)', ratio(bestOf(once.read.melotagMp3), id3ReadBest), '']);
  rows.push(['readTags best / node-taglib-sharp', ratio(bestOf(once.read.melotagOnTaglibFiles), at(once.read.taglibSharp, 1)), '']);
  return rows;
}

function report(results) {
  const r = results.read, w = results.write, fl = results.floor;
  const rows = [];
  const row = (what, values, note = '') => rows.push([what, ...values.map(fmt), note]);
  const spread = (res) => {
    const p = best(res);
    return p.range ? `best ${fmt(p.filesPerSecond)} (${fmt(p.range[0])}-${fmt(p.range[1])} over ${p.rounds} rounds)` : '';
  };
  row('melotag readTags', CONCURRENCY.map((c) => at(r.melotag, c)), spread(r.melotag));
  row('minimal add-on (same pool, least read)', CONCURRENCY.map((c) => at(r.floorAddon, c)), spread(r.floorAddon));
  row('music-metadata parseFile', CONCURRENCY.map((c) => at(r.musicMetadata, c)));
  if (r.melotagMetadata) {
    row('melotag readMetadata', CONCURRENCY.map((c) => at(r.melotagMetadata, c)), spread(r.melotagMetadata));
    row('melotag readMetadata, no picture bytes', CONCURRENCY.map((c) => at(r.melotagMetadataNoPictures, c)), spread(r.melotagMetadataNoPictures));
    row('melotag readTags, stored length', CONCURRENCY.map((c) => at(r.melotagCounted, c)), spread(r.melotagCounted));
    row('melotag readMetadata { full: false }, stored length', CONCURRENCY.map((c) => at(r.melotagMetadataSummaryCounted, c)),
      spread(r.melotagMetadataSummaryCounted));
    row(`melotag readTags, frame walk (${results.frameWalk.files} files)`, CONCURRENCY.map((c) => at(r.melotagWalked, c)), spread(r.melotagWalked));
    row('melotag readMetadata { full: false }, frame walk', CONCURRENCY.map((c) => at(r.melotagMetadataSummaryWalked, c)),
      spread(r.melotagMetadataSummaryWalked));
    row('music-metadata parseFile, duration on', CONCURRENCY.map((c) => at(r.musicMetadataDuration, c)));
  }
  row(`node-taglib-sharp (sync; ${(r.taglibSharp.containers || []).join(' ')})`, [at(r.taglibSharp, 1), 0, 0, 0],
    `melotag on these: ${fmt(best(r.melotagOnTaglibFiles).filesPerSecond)}`);
  row('node-id3 read (MP3; sync at 1)', [at(r.nodeId3Sync, 1), at(r.nodeId3, 8), at(r.nodeId3, 64), at(r.nodeId3, 512)],
    `melotag on MP3: ${fmt(best(r.melotagMp3).filesPerSecond)}`);
  row('melotag readTags, 5 MB files', CONCURRENCY.map((c) => at(r.melotagBig, c)), `minimal add-on: ${fmt(best(r.floorAddonBig).filesPerSecond)}`);
  if (r.melotagWasm) {
    const wasm = at(r.melotagWasm, 1);
    const ratio = (x) => (x ? `${(wasm / x).toFixed(1)}×` : '-');
    row(`melotag/wasm readTagsFromBuffer (1 thread, bytes in memory; ${results.wasmRuntime})`, [wasm, 0, 0, 0],
      `${ratio(at(r.musicMetadataBuffer, 1))} music-metadata`);
    row('music-metadata parseBuffer (the same)', [at(r.musicMetadataBuffer, 1), 0, 0, 0]);
    if (r.taglibWasm) {
      const same = at(r.melotagWasmOnTaglibWasmFiles, 1);
      row(`melotag/wasm on taglib-wasm's files (${r.taglibWasm.containers.join(' ')})`, [same, 0, 0, 0],
        `${at(r.taglibWasm, 1) ? `${(same / at(r.taglibWasm, 1)).toFixed(1)}×` : '-'} taglib-wasm`);
      row('taglib-wasm open + tag() (the same)', [at(r.taglibWasm, 1), 0, 0, 0]);
    }
    if (r.melotagWasmNode) {
      const inNode = at(r.melotagWasmNode, 1);
      const mm = at(r.musicMetadataBufferNode, 1);
      row(`melotag/wasm readTagsFromBuffer (the same, Node ${process.version})`, [inNode, 0, 0, 0],
        `${mm ? `${(inNode / mm).toFixed(1)}×` : '-'} music-metadata`);
      row(`music-metadata parseBuffer (the same, Node ${process.version})`, [mm, 0, 0, 0]);
    }
  }
  const wc = [1, 8, 64];
  const wrow = (what, res, note) => res && row(what, [...wc.map((c) => at(res, c)), 0], note);
  wrow('writeTags title (in padding)', w.melotagTitle, `files resized: ${w.melotagTitle.points ? w.melotagTitle.points[0].sizeChanged : '-'}`);
  wrow('writeTags title, MP3', w.melotagTitleMp3);
  wrow('writeMetadata title, MP3', w.melotagMetadataTitleMp3);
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
  const sc = results.scaling, sc2 = results.scalingTwoCpus || {};
  const table = (t) => Object.entries(t).map(([n, v]) => `${n}: ${fmt(v.all)} (5 MB files ${fmt(v.big)})`).join('; ');
  console.log(`\nFloors: C++ least read ${fmt(fl.oneThread.filesPerSecond)} files/s on 1 thread, ${fmt(fl.allThreads.filesPerSecond)} on ${cpus}` +
    ` (${fmt(fl.oneThread.bytesPerFile)} bytes read per file); memcpy of 5 MB ${fmt(fl.memcpy5MB.millis)} ms.`);
  console.log(`Threads (files/s at 512 in flight, MELOTAG_THREADS=n, medians): ${table(sc)}`);
  if (Object.keys(sc2).length) console.log(`The same on 2 CPUs (taskset -c 0,1): ${table(sc2)}`);
  const m = results.memory;
  if (m.peakRss) console.log(`Memory: writeTagsToBuffer on a ${fmt(m.fileBytes / 1e6)} MB WAV: peak RSS ${fmt(m.peakRss / 1e6)} MB` +
    ` (${(m.peakRss / m.fileBytes).toFixed(2)}× the file; ${((m.peakRss - m.rssBeforeCall) / m.fileBytes).toFixed(2)}× above the RSS before the call, which holds the input).`);
  console.log(`Load average (1, 5, 15 min) before: ${results.load.before.map((x) => x.toFixed(1)).join(', ')}; after: ${results.load.after.map((x) => x.toFixed(1)).join(', ')}.`);

  // Each ratio per round, then the median and the range of the rounds.
  const once = { read: r, write: w, memory: m };
  const perRound = (results.rounds || []).map((x) => ratiosOf(x.read, { ...w, ...x.write }, x.scaling, x.scalingTwoCpus, once, cpus));
  const merged = ratiosOf(r, w, sc, sc2, once, cpus);
  results.targets = {};
  console.log(`\nRatios (median of ${perRound.length || 1} rounds, range in brackets):`);
  merged.forEach(([k, v, t], i) => {
    const values = perRound.map((rows) => rows[i] && rows[i][1]).filter((x) => x != null);
    const med = values.length ? median(values) : v;
    const range = values.length > 1 ? [Math.min(...values), Math.max(...values)] : null;
    results.targets[k] = { ratio: med, range, rounds: values, target: t };
    const num = (x) => (x == null ? '-' : x >= 1000 ? fmt(x) : x.toFixed(2));
    console.log(`  ${k.padEnd(58)} ${num(med).padStart(8)} ${range ? `(${num(range[0])}-${num(range[1])})` : ''}  ${t}`);
  });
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
