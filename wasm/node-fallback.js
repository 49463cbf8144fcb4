'use strict';
// melotag in Node without a native add-on: every function over the WebAssembly build.
// The Buffer forms are the build's own; the path forms read the file through node:fs,
// run the Buffer form and save the result as the native add-on does: a new file beside
// the old one, flushed and renamed over it (a file with several names is rewritten in
// place), one change of a file at a time within the process. What this lacks against
// the native add-on: the lock against other processes, and reads of the tag regions
// alone (the whole file is read).
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const crypto = require('node:crypto');


// instance.mjs is an ES module for the other runtimes; it imports nothing, so here it is
// compiled as the body of a function that returns what it exports.
function loadInstanceModule() {
  const file = path.join(__dirname, 'instance.mjs');
  const source = fs.readFileSync(file, 'utf8');
  const exported = [...source.matchAll(/^export (?:const|function) (\w+)/gm)].map((m) => m[1]);
  const body = `${source.replace(/^export /gm, '')}\nreturn { ${exported.join(', ')} };`;
  return vm.compileFunction(body, [], { filename: file })();
}

function failure(message) {
  const error = new Error(message);
  error.code = 'GenericFailure';
  return error;
}

// The C library's texts for the errors a file operation meets, as the native add-on
// reports them ("No such file or directory (os error 2)").
const osTexts = {
  EPERM: 'Operation not permitted',
  ENOENT: 'No such file or directory',
  EIO: 'Input/output error',
  EACCES: 'Permission denied',
  EBUSY: 'Device or resource busy',
  EEXIST: 'File exists',
  EXDEV: 'Invalid cross-device link',
  ENOTDIR: 'Not a directory',
  EISDIR: 'Is a directory',
  EINVAL: 'Invalid argument',
  ENFILE: 'Too many open files in system',
  EMFILE: 'Too many open files',
  ETXTBSY: 'Text file busy',
  EFBIG: 'File too large',
  ENOSPC: 'No space left on device',
  EROFS: 'Read-only file system',
  ENAMETOOLONG: 'File name too long',
  ELOOP: 'Too many levels of symbolic links',
  EDQUOT: 'Disk quota exceeded',
};

function osText(error) {
  if (typeof error.errno !== 'number') return error.message;
  const text = osTexts[error.code] ?? error.message.replace(/^\w+: /, '').replace(/,.*$/, '');
  return `${text} (os error ${Math.abs(error.errno)})`;
}

// The file's bytes, opened without waiting on a FIFO and refused unless it is a regular file.
// A change (`changePrefix` given) opens the file for writing too before anything is
// parsed, as the native add-on does, so a file that cannot be written is refused untouched.
// `readBytes` false opens and checks it only.
async function readRegular(file, prefix, changePrefix, readBytes = true) {
  if (file.includes('\0')) throw failure(`${prefix}file name contained an unexpected NUL byte`);
  let handle;
  let stage = prefix;
  try {
    handle = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const info = await handle.stat();
    if (!info.isFile()) throw failure(`${prefix}not a regular file`);
    if (changePrefix) {
      stage = changePrefix;
      await (await fs.promises.open(file, fs.constants.O_RDWR | fs.constants.O_NONBLOCK)).close();
      stage = prefix;
    }
    return { bytes: readBytes ? await handle.readFile() : undefined, info };
  } catch (error) {
    if (error.code === 'GenericFailure') throw error;
    throw failure(stage + osText(error));
  } finally {
    await handle?.close();
  }
}

// The places where the native add-on keeps the journal of a change in place it has not
// finished: beside the file, and by device and inode in the user's state folder.
function journalPlaces(target, info) {
  const hex = (number) => number.toString(16).padStart(16, '0');
  const byInode = `${hex(info.dev)}-${hex(info.ino)}.melotag-journal`;
  const home = process.env.HOME?.startsWith('/') ? process.env.HOME : require('node:os').homedir();
  const temporary = process.env.TMPDIR?.startsWith('/') ? process.env.TMPDIR : '/tmp';
  const folders = [
    process.env.XDG_STATE_HOME?.startsWith('/') && path.join(process.env.XDG_STATE_HOME, 'melotag'),
    home && path.join(home, '.local/state/melotag'),
    path.join(temporary, `melotag-state-${process.getuid?.() ?? 0}`),
  ].filter(Boolean);
  return [path.join(path.dirname(target), `.${path.basename(target)}.melotag-journal`), ...folders.map((folder) => path.join(folder, byInode))];
}

// This build changes no file in place, so it leaves no journal; one the native add-on left
// is refused, naming it, rather than reported as none: only the add-on applies it.
async function recover(file) {
  await readRegular(file, 'Failed to open file: ', undefined, false);
  const target = await fs.promises.realpath(file);
  const info = await fs.promises.stat(target, { bigint: true });
  for (const place of journalPlaces(target, info)) {
    if (fs.existsSync(place))
      throw failure(`Failed to open file: ${place} holds the journal of an unfinished change, which only the native add-on applies`);
  }
  return false;
}

// One change of a file at a time, by its resolved name.
const changing = new Map();
async function underLock(file, change) {
  let key;
  try {
    key = await fs.promises.realpath(file);
  } catch {
    key = path.resolve(file);
  }
  const before = changing.get(key) ?? Promise.resolve();
  let done;
  const mine = new Promise((resolve) => (done = resolve));
  const tail = before.then(() => mine);
  changing.set(key, tail);
  await before;
  try {
    return await change();
  } finally {
    done();
    if (changing.get(key) === tail) changing.delete(key);
  }
}

const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
function randomLetters(count) {
  const random = crypto.randomBytes(count);
  return Array.from(random, (byte) => letters[byte % letters.length]).join('');
}

async function writeAll(handle, bytes, position) {
  for (let done = 0; done < bytes.length; ) {
    const { bytesWritten } = await handle.write(bytes, done, bytes.length - done, position + done);
    done += bytesWritten;
  }
}

const temporaryPrefix = (name) => `.${name}.melotag-`;

// What a killed change left beside the file goes at the next change.
async function removeLeftovers(target) {
  const prefix = temporaryPrefix(path.basename(target));
  const directory = path.dirname(target);
  let entries = [];
  try {
    entries = await fs.promises.readdir(directory);
  } catch {
    return;
  }
  for (const entry of entries) {
    const suffix = entry.slice(prefix.length);
    if (entry.startsWith(prefix) && suffix.length > 0 && [...suffix].every((c) => letters.includes(c)))
      await fs.promises.rm(path.join(directory, entry), { force: true });
  }
}

// The file itself rewritten: its growth reserved and written first, so that a size limit
// or a full disk fails before any old byte changes (and the file is cut back to its size).
async function rewriteInPlace(target, bytes, oldLength) {
  const handle = await fs.promises.open(target, 'r+');
  try {
    if (bytes.length > oldLength) {
      try {
        await handle.truncate(bytes.length);
        await writeAll(handle, bytes.subarray(oldLength), oldLength);
      } catch (error) {
        await handle.truncate(oldLength).catch(() => {});
        throw error;
      }
    }
    await writeAll(handle, bytes.subarray(0, Math.min(oldLength, bytes.length)), 0);
    if (bytes.length < oldLength) await handle.truncate(bytes.length);
    await handle.sync();
  } finally {
    await handle.close();
  }
}

const roomFailure = (error) => ['ENOSPC', 'EDQUOT', 'EFBIG'].includes(error.code);

// A new file beside the old one, flushed and renamed over it, and the folder flushed; or
// false where none can take the old one's place.
async function replaceByNewFile(target, bytes, info) {
  const directory = path.dirname(target);
  let temporary;
  let handle;
  for (let attempt = 0; !handle && attempt < 16; attempt++) {
    temporary = path.join(directory, temporaryPrefix(path.basename(target)) + randomLetters(6));
    try {
      handle = await fs.promises.open(temporary, 'wx', 0o600);
    } catch (error) {
      if (error.code !== 'EEXIST') return false; // a read-only directory, a full disk, ...
    }
  }
  if (!handle) return false;
  try {
    try {
      await handle.chown(info.uid, info.gid);
    } catch {
      await handle.chown(-1, info.gid).catch(() => {});
    }
    await handle.chmod(info.mode & 0o7777).catch(() => {});
    await writeAll(handle, bytes, 0);
    await handle.sync();
  } catch (error) {
    await handle.close().catch(() => {});
    await fs.promises.rm(temporary, { force: true });
    if (roomFailure(error)) return false;
    throw error;
  }
  await handle.close();
  try {
    await fs.promises.rename(temporary, target);
  } catch (error) {
    await fs.promises.rm(temporary, { force: true });
    // A sticky directory lets this process make files but not replace another's.
    if (['EPERM', 'EACCES', 'EBUSY'].includes(error.code)) return false;
    throw error;
  }
  try {
    const folder = await fs.promises.open(directory, 'r');
    await folder.sync().catch(() => {});
    await folder.close();
  } catch {
    // The content is in place by now; flushing the folder is not the call's to fail.
  }
  return true;
}

// A file with several names changes in place: a rename would part it from the others.
async function save(target, bytes, info) {
  if (info.nlink === 1 && (await replaceByNewFile(target, bytes, info))) return;
  await rewriteInPlace(target, bytes, info.size);
}

function load() {
  const { createRunner } = loadInstanceModule();
  const runner = createRunner({ makeBytes: (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length) });
  runner.use(new WebAssembly.Module(fs.readFileSync(path.join(__dirname, 'melotag.wasm'))));
  const call = (name, args) => runner.call(name, args);
  // The path form's own checks of its arguments: the build's path function reads them as
  // the native one does (its own run fails at once: the build reaches no file).
  const check = (name, args) => {
    call(name, args).catch(() => {});
  };
  const readPath = (pathName, bufferName, prefix) =>
    function (...args) {
      check(pathName, args);
      const [file, ...rest] = args;
      return readRegular(file, prefix).then(({ bytes }) => call(bufferName, [bytes, ...rest]));
    };
  const changePath = (pathName, bufferName, prefixes) =>
    function (...args) {
      check(pathName, args);
      const [file, ...rest] = args;
      return underLock(file, async () => {
        const { bytes, info } = await readRegular(file, prefixes.read, prefixes.change);
        const target = await fs.promises.realpath(file);
        await removeLeftovers(target);
        const changed = await call(bufferName, [bytes, ...rest]);
        if (changed.equals(bytes)) return;
        try {
          await save(target, changed, info);
        } catch (error) {
          throw failure(prefixes.save + osText(error));
        }
      });
    };
  // The prefixes of the native change messages: opening to read, opening to write, and
  // putting the new content in place.
  const tagWrite = { read: 'Failed to open file: ', change: 'Failed to open file: ', save: 'Failed to write audio to buffer: ' };
  const named = (name, f) => Object.defineProperty(f, 'name', { value: name });
  const exports = {};
  const functions = {
    readTags: readPath('readTags', 'readTagsFromBuffer', 'Failed to open file: '),
    writeTags: changePath('writeTags', 'writeTagsToBuffer', tagWrite),
    clearTags: changePath('clearTags', 'clearTagsToBuffer', { ...tagWrite, save: 'Failed to write audio file: ' }),
    readCoverImageFromFile: readPath('readCoverImageFromFile', 'readCoverImageFromBuffer', 'Failed to read file: '),
    writeCoverImageToFile: changePath('writeCoverImageToFile', 'writeCoverImageToBuffer', {
      read: 'Failed to read file: ',
      change: 'Failed to write file: ',
      save: 'Failed to write file: ',
    }),
    readMetadata: readPath('readMetadata', 'readMetadataFromBuffer', 'Failed to open file: '),
    writeMetadata: changePath('writeMetadata', 'writeMetadataToBuffer', tagWrite),
    recoverFile(...args) {
      check('recoverFile', args);
      return recover(args[0]);
    },
  };
  // The native add-on's functions, in its order: the build defines the same table.
  for (const name of runner.names()) {
    exports[name] = named(name, functions[name] ?? ((...args) => call(name, args)));
  }
  // The calls run one at a time on the JavaScript thread.
  exports.threads = 1;
  return exports;
}

module.exports = { load };
