'use strict';
// What the tests of changes that are killed or cannot take the new-file road share: files
// of a few MB, folders of their own, a large cover, and processes that make changing calls.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { png, runTool } = require('.');

// A PNG far larger than any fixture, so that the tag must grow and the audio after it move.
const bigCover = Buffer.concat([png, Buffer.alloc(256 * 1024, 0x5a)]);

// Files of a few MB in each container family, so that moving their audio takes a while:
// noise encoded by ffmpeg once per run. The M4A keeps its index in front of the audio.
const longArgs = {
  'long.mp3': ['-t', '50', '-c:a', 'libmp3lame', '-b:a', '320k'],
  'long.flac': ['-t', '16', '-c:a', 'flac'],
  'long.ogg': ['-t', '60', '-c:a', 'libvorbis', '-q:a', '8'],
  'long.m4a': ['-t', '60', '-c:a', 'aac', '-b:a', '256k', '-movflags', '+faststart'],
  'long.wv': ['-t', '16', '-c:a', 'wavpack'],
  'long.wav': ['-t', '24', '-c:a', 'pcm_s16le'],
};
const longNames = Object.keys(longArgs);
// World-readable, so that a process of another user can reach what is made inside it.
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'melotag-safe-'));
fs.chmodSync(workDir, 0o755);
process.on('exit', () => fs.rmSync(workDir, { recursive: true, force: true }));
// The journals of files with several names go to the state folder: this run's own, in here
// (set before any call, which is when the add-on looks for it).
const stateFolder = path.join(workDir, 'state', 'melotag');
process.env.XDG_STATE_HOME = path.dirname(stateFolder);
const journalsLeft = () => (fs.existsSync(stateFolder) ? fs.readdirSync(stateFolder) : []);

function longFile(name) {
  const target = path.join(workDir, name);
  if (!fs.existsSync(target)) {
    runTool('ffmpeg', 'ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'anoisesrc=a=0.3:r=44100', ...longArgs[name], target]);
  }
  return target;
}

// A directory of its own, so that what a write leaves beside a file can be listed.
function freshDir() {
  const dir = fs.mkdtempSync(path.join(workDir, 'd-'));
  fs.chmodSync(dir, 0o755);
  return dir;
}

const leftovers = (dir) => fs.readdirSync(dir).filter((name) => name.includes('.melotag-'));
const coverFile = path.join(workDir, 'cover.png');
fs.writeFileSync(coverFile, bigCover);

// A process that makes `calls` (see helpers/change-worker.js) once go() is called;
// `prefix` runs it under another program (setpriv).
function startWorker(calls, prefix = []) {
  const job = path.join(workDir, `calls-${process.hrtime.bigint()}.json`);
  fs.writeFileSync(job, JSON.stringify(calls));
  const [command, ...args] = [...prefix, process.execPath, path.join(__dirname, 'change-worker.js'), job];
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  let onReady;
  const ready = new Promise((resolve) => (onReady = resolve));
  child.stdout.on('data', (chunk) => {
    out += chunk;
    if (out.startsWith('ready\n')) onReady();
  });
  child.stdin.on('error', () => {}); // a child killed before it read its go
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    onReady();
    resolve({ code, signal, out });
  }));
  return { child, ready, exited, go: () => child.stdin.write('go\n') };
}

// Runs a call as the unprivileged user, when root (whom a read-only directory does not stop).
const nobody = process.getuid?.() === 0 ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];

module.exports = { longNames, longFile, workDir, freshDir, leftovers, coverFile, bigCover, startWorker, nobody, journalsLeft };
