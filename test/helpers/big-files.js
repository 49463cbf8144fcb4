'use strict';
// Audio files of some 200 MB, one per container, for the tests that count what a read
// of a large file costs. Each is a short encoded sound (ffmpeg, from a generated signal)
// looped with `-stream_loop N -c copy`: seconds each. What a read may fetch does not grow
// with the file; the size only has to stay well above the memory bounds of the stream
// reads (96 MiB at most), so that a stream kept whole would break them.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const run = promisify(execFile);
const target = 200 * 1000 * 1000;
const tags = ['-metadata', 'title=Looped', '-metadata', 'artist=The Loop', '-metadata', 'album=Five Hundred'];
const sine = (rate) => ['-f', 'lavfi', '-i', `sine=frequency=441:sample_rate=${rate}:duration=2`, '-ac', '2'];
const noise = (rate) => ['-f', 'lavfi', '-i', `anoisesrc=d=2:c=pink:r=${rate}:a=0.3`, '-ac', '2'];

// How each container's short sound is encoded (high rates: fewer packets to copy), and
// whether the big file carries a front cover.
const kinds = {
  mp3: { signal: noise(44100), codec: ['-c:a', 'libmp3lame', '-b:a', '320k'], cover: true, extra: ['-write_id3v1', '1'] },
  flac: { signal: sine(96000), codec: ['-c:a', 'flac'], cover: true },
  wav: { signal: noise(48000), codec: ['-c:a', 'pcm_s24le'] },
  ogg: { signal: noise(48000), codec: ['-c:a', 'libvorbis', '-q:a', '10'] },
  m4a: { signal: noise(96000), codec: ['-c:a', 'alac'], cover: true },
  mka: { signal: sine(96000), codec: ['-c:a', 'flac'] },
};

let folder;
function scratch() {
  if (!folder) {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-big-'));
    process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  }
  return folder;
}

let cover;
async function make(ext) {
  const dir = scratch();
  cover ??= run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=400x300', '-frames:v', '1',
    path.join(dir, 'cover.jpg')]);
  await cover;
  const kind = kinds[ext];
  const short = path.join(dir, `short.${ext}`);
  const big = path.join(dir, `big.${ext}`);
  await run('ffmpeg', ['-v', 'error', '-y', ...kind.signal, ...kind.codec, short]);
  const loops = Math.ceil(target / fs.statSync(short).size) - 1;
  const picture = kind.cover
    ? ['-i', path.join(dir, 'cover.jpg'), '-map', '1', '-c:v', 'copy', '-disposition:v', 'attached_pic']
    : [];
  await run('ffmpeg', [
    '-v', 'error', '-y', '-stream_loop', String(loops), '-i', short, ...picture, '-map', '0:a', '-c:a', 'copy',
    ...tags, ...(kind.extra ?? []), big,
  ]);
  fs.rmSync(short);
  return big;
}

// Runs `check(ext, file)` on the big file of each container in turn, each file made while
// the one before is checked and deleted right after its checks: some 1.2 GB written at once
// would flood the disk other tests write to, and a file deleted this soon mostly never
// reaches it.
async function eachBigFile(check) {
  const exts = Object.keys(kinds);
  let next = make(exts[0]);
  for (let i = 0; i < exts.length; i += 1) {
    const file = await next;
    next = i + 1 < exts.length ? make(exts[i + 1]) : null;
    next?.catch(() => {});
    try {
      await check(exts[i], file);
    } finally {
      fs.rmSync(file, { force: true });
    }
  }
}

module.exports = { eachBigFile, containers: Object.keys(kinds) };
