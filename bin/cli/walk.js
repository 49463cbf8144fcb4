'use strict';
// Finds the files under a directory, in name order. Symbolic links are followed, but a
// directory or file already seen (by device and inode) is not visited again, so links cannot
// loop and one run over several roots (`-r a c` where c links to a, `-r . a`) finds each file
// once: pass the same `seen` set to every walk of the run.
const fs = require('node:fs/promises');
const path = require('node:path');

const audioExtensions = new Set([
  '.mp3', '.mp2', '.mp1', '.aac', '.m4a', '.m4b', '.m4p', '.m4r', '.mp4', '.flac', '.ogg',
  '.oga', '.opus', '.spx', '.ape', '.mpc', '.mp+', '.mpp', '.wv', '.wav', '.aif', '.aiff', '.aifc',
]);

function isAudioName(name) {
  return audioExtensions.has(path.extname(name).toLowerCase());
}

// What a write killed before its rename leaves beside a file (part of a copy), and the
// journal of a change in place: never a file of its own. The next call on the file removes them.
const leftoverName = /^\..+\.melotag-([A-Za-z0-9]{6}|journal)$/;

// Records a file or directory as seen; false when it was seen before.
function firstVisit(seen, stat) {
  const id = `${stat.dev}:${stat.ino}`;
  if (seen.has(id)) return false;
  seen.add(id);
  return true;
}

// Calls onFile(path) for each file found and onError(path, error) for each directory
// that cannot be listed; `all` takes every file, not only those with an audio extension.
async function walk(root, { all, onFile, onError, seen = new Set() }) {
  async function enter(dir, stat) {
    if (!firstVisit(seen, stat)) return;
    let entries;
    try {
      entries = await fs.readdir(dir, { withFileTypes: true });
    } catch (error) {
      onError(dir, error);
      return;
    }
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory() || entry.isSymbolicLink()) {
        let target;
        try {
          target = await fs.stat(full);
        } catch (error) {
          if (entry.isDirectory()) onError(full, error);
          continue; // a dangling link is no file
        }
        if (target.isDirectory()) {
          await enter(full, target);
          continue;
        }
        if (!target.isFile()) continue;
      } else if (!entry.isFile()) {
        continue;
      }
      if ((!all && !isAudioName(entry.name)) || leftoverName.test(entry.name)) continue;
      const file = await fs.stat(full).catch(() => null);
      if (file && firstVisit(seen, file)) onFile(full);
    }
  }
  await enter(root, await fs.stat(root));
}

module.exports = { walk, firstVisit, isAudioName };
