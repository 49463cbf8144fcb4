import * as melotag from '/wasm/index.mjs';
import { readAndRetitle } from './read-file.mjs';

self.onmessage = async ({ data: file }) => {
  try {
    const result = await readAndRetitle(melotag, file, 'Retitled in the worker');
    delete result.coverBytes;
    self.postMessage(result);
  } catch (error) {
    self.postMessage({ error: String(error && error.stack) });
  }
};
