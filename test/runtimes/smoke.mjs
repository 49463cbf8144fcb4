// Run by Deno and Bun (test/runtimes.test.js): melotag/wasm with the runtime's own fetch
// of file: URLs and nothing of Node's. Reads the sample, writes a title into a copy, reads
// that back, and prints what it found as one line of JSON.
import * as melotag from '../../wasm/index.mjs';

const sample = new URL('../../samples/sample.mp3', import.meta.url);
const bytes = new Uint8Array(await (await fetch(sample)).arrayBuffer());
const tags = await melotag.readTagsFromBuffer(bytes);
const { properties } = await melotag.readMetadataFromBuffer(bytes, { full: false });
const written = await melotag.writeTagsToBuffer(bytes, { title: 'Retitled' });
const readBack = await melotag.readTagsFromBuffer(written);
let argumentError;
try {
  melotag.readTagsFromBuffer('not bytes');
} catch (error) {
  argumentError = `${error.code}: ${error.message}`;
}
console.log(JSON.stringify({ title: tags.title, cover: tags.image?.data.length, properties, readBack: readBack.title, argumentError }));
