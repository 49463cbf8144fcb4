'use strict';
// Audio files of some 500 MB, one per container, for the tests that count what a read
// of a large file costs. Each is a short encoded sound (ffmpeg, from a generated signal)
// looped with `-stream_loop N -c copy`: seconds each. Made once per test process, in its
// own folder, and deleted when the process ends.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const run = promisify(execFile);
const target = 500 * 1000 * 1000;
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

let made;

async function make(dir, ext) {
  const kind = kinds[ext];
  const short = path.join(dir, `short.${ext}`);
  const big = path.join(dir, `big.${ext}`);
  await run('ffmpeg', ['-v', 'error', '-y', ...kind.signal, ...kind.codec, short]);
  const loops = Math.ceil(target / fs.statSync(short).size) - 1;
  const cover = kind.cover
    ? ['-i', path.join(dir, 'cover.jpg'), '-map', '1', '-c:v', 'copy', '-disposition:v', 'attached_pic']
    : [];
  await run('ffmpeg', [
    '-v', 'error', '-y', '-stream_loop', String(loops), '-i', short, ...cover, '-map', '0:a', '-c:a', 'copy',
    ...tags, ...(kind.extra ?? []), big,
  ]);
  fs.rmSync(short);
  return big;
}

// { mp3, flac, wav, ogg, m4a, mka }: the paths of the big files, two made at a time.
function bigFiles() {
  if (!made) {
    made = (async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-big-'));
      process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
      await run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=400x300', '-frames:v', '1',
        path.join(dir, 'cover.jpg')]);
      const files = {};
      const exts = Object.keys(kinds);
      const worker = async () => {
        for (let ext; (ext = exts.shift());) files[ext] = await make(dir, ext);
      };
      await Promise.all([worker(), worker()]);
      return files;
    })();
  }
  return made;
}

module.exports = { bigFiles };
