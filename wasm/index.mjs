// melotag for browsers, Deno, Bun, workers and Node without its native add-on: the same
// engine built to WebAssembly, with the Buffer-form functions of the native package and
// a Blob reader. No API of any one runtime is used; bytes come back as Uint8Arrays.
import { createRunner } from './instance.mjs';
import precompiled from './precompiled.mjs';

const runner = createRunner({ precompiled });
let loading;

// Node's fetch takes no file: URL; there the file is read through its file system, named
// at run time so that bundlers for the browser leave it alone.
async function fetchFile(url) {
  try {
    return await fetch(url);
  } catch (error) {
    if (!(url instanceof URL) || url.protocol !== 'file:') throw error;
    const fileSystem = 'node:fs/promises';
    const { readFile } = await import(/* webpackIgnore: true */ fileSystem);
    return readFile(url);
  }
}

async function compile(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (source === undefined) source = new URL('./melotag.wasm', import.meta.url);
  if (typeof source === 'string' || source instanceof URL) source = await fetchFile(source);
  if (source instanceof Promise) source = await source;
  if (typeof Response !== 'undefined' && source instanceof Response) {
    const response = source;
    if (!response.ok) throw new Error(`melotag: cannot fetch melotag.wasm (${response.status} ${response.statusText})`);
    // Streaming compilation needs the wasm type; a server that sends another falls back.
    if (WebAssembly.compileStreaming && response.headers.get('content-type') === 'application/wasm')
      return WebAssembly.compileStreaming(response);
    return WebAssembly.compile(await response.arrayBuffer());
  }
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return WebAssembly.compile(source);
  throw new TypeError('melotag: init() takes a URL, a Response, bytes or a WebAssembly.Module');
}

// Compiles and keeps the module. `source`: a URL or its text, a Response (or a Promise of
// one), the file's bytes, or a compiled WebAssembly.Module (edge workers, which cannot
// compile at run time); by default melotag.wasm beside this file. Calls made before it
// settles wait for it; after it, argument errors throw synchronously as in Node.
export function init(source) {
  loading = compile(source).then((module) => {
    runner.use(module);
  });
  return loading;
}

function call(name, args) {
  if (runner.module) return runner.call(name, args);
  loading ??= init();
  return loading.then(() => runner.call(name, args));
}

export const readTagsFromBuffer = (...args) => call('readTagsFromBuffer', args);
export const writeTagsToBuffer = (...args) => call('writeTagsToBuffer', args);
export const clearTagsToBuffer = (...args) => call('clearTagsToBuffer', args);
export const readCoverImageFromBuffer = (...args) => call('readCoverImageFromBuffer', args);
export const writeCoverImageToBuffer = (...args) => call('writeCoverImageToBuffer', args);
export const readMetadataFromBuffer = (...args) => call('readMetadataFromBuffer', args);
export const writeMetadataToBuffer = (...args) => call('writeMetadataToBuffer', args);
// A caller's byte source ({ size, read(offset, length) }), a Blob or a stream, read as the
// native add-on reads it: the same reads, asked one at a time, and the same errors.
export const readTagsFromSource = (...args) => call('readTagsFromSource', args);
export const readMetadataFromSource = (...args) => call('readMetadataFromSource', args);
export const readMetadataFromStream = (...args) => call('readMetadataFromStream', args);

// A Blob (a File, say) read by slices, only the regions the record needs: the record
// readMetadataFromBuffer gives for its bytes, through readMetadataFromSource and its options.
export function readMetadataFromBlob(blob, options) {
  if (typeof Blob === 'undefined' || !(blob instanceof Blob)) {
    const kinds = { undefined: 'Undefined', boolean: 'Boolean', number: 'Number', string: 'String', symbol: 'Symbol', bigint: 'BigInt', function: 'Function' };
    const error = new Error(`Expected a Blob, found ${blob === null ? 'Null' : (kinds[typeof blob] ?? 'Object')}`);
    error.code = 'InvalidArg';
    throw error;
  }
  const read = async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
  return readMetadataFromSource({ size: blob.size, read }, options);
}

export const backend = 'wasm';
