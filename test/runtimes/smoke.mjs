// Run by Deno and Bun (test/runtimes.test.js): melotag/wasm with the runtime's own fetch
// of file: URLs and nothing of Node's. Reads the sample, writes a title into a copy, reads
// that back, reads the sample through a source and as a stream, and prints what it found
// as one line of JSON.
import * as melotag from '../../wasm/index.mjs';

const sample = new URL('../../samples/sample.mp3', import.meta.url);
const bytes = new Uint8Array(await (await fetch(sample)).arrayBuffer());
const tags = await melotag.readTagsFromBuffer(bytes);
const { properties } = await melotag.readMetadataFromBuffer(bytes, { full: false });
const written = await melotag.writeTagsToBuffer(bytes, { title: 'Retitled' });
const readBack = await melotag.readTagsFromBuffer(written);
// A source of the sample's bytes, and the sample as a stream.
const source = { size: bytes.length, read: async (offset, length) => bytes.subarray(offset, offset + length) };
const fromSource = (await melotag.readTagsFromSource(source, { minRead: 1024 })).title;
const fromStream = (await melotag.readMetadataFromStream(new Blob([bytes]).stream())).tags.title;
let argumentError;
try {
  melotag.readTagsFromBuffer('not bytes');
} catch (error) {
  argumentError = `${error.code}: ${error.message}`;
}
console.log(JSON.stringify({ title: tags.title, cover: tags.image?.data.length, properties, readBack: readBack.title, argumentError,
  fromSource, fromStream }));
