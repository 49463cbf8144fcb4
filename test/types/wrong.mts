// Each line marked "error" must fail to compile under --strict; nothing else may.
import { readTags, writeTags, writeTagsToBuffer, readCoverImageFromFile, writeCoverImageToFile, readMetadata, readMetadataFromBuffer, writeMetadata, readTagsFromSource, readMetadataFromSource, readMetadataFromStream, type MelotagError } from 'melotag';

await readTags(42); // error
await writeTags('a.mp3', { title: 1 }); // error
await writeTags('a.mp3', { artists: 'A' }); // error
await writeTags('a.mp3', { track: { no: '3' } }); // error
await writeTags('a.mp3', { image: { mimeType: 'image/png' } }); // error
await writeTags('a.mp3', { titel: 'typo' }); // error
await writeTags('a.mp3'); // error
await writeTagsToBuffer('a.mp3', {}); // error
await writeCoverImageToFile('a.mp3', 'cover.png'); // error
await writeTagsToBuffer([1, 2, 3], {}); // error
const cover: Buffer = await readCoverImageFromFile('a.mp3'); // error
const year: string | undefined = (await readTags('a.mp3')).year; // error
const nothing: string = await writeTags('a.mp3', {}); // error
const code: MelotagError['code'] = 'NoSuchCode'; // error
await readMetadataFromBuffer('a.mp3'); // error
const seconds: number = (await readMetadata('a.flac')).properties.duration; // error
const kind: 'FLAC' = (await readMetadata('a.flac')).properties.container; // error
await writeMetadata('a.mp3', { fields: { composers: 'A' } }); // error
await writeMetadata('a.mp3', { fields: { compositor: 'A' } }); // error
await writeMetadata('a.mp3', { pictures: [{ type: 'cover', data: Buffer.alloc(1) }] }); // error
await writeMetadata('a.mp3', {}, { id3v2Version: 2 }); // error
await writeMetadata('a.mp3', { title: 'x' }); // error
await writeMetadata('a.mp3', { fields: { isrc: 'A1' } }); // error
await readMetadata('a.mp3', { pictures: 'no' }); // error
const composer: string | undefined = (await readMetadata('a.flac')).fields.composers; // error
const summaryPictures = (await readMetadata('a.flac', { full: false })).pictures; // error
await writeMetadata('a.mp3', { chapters: [{ title: 'no start' }] }); // error
await writeMetadata('a.m4b', {}, { mp4Chapters: 'chpl' }); // error
const summaryChapters = (await readMetadata('a.mp3', { full: false })).chapters; // error
await readTagsFromSource({ size: 1 }); // error
await readTagsFromSource({ size: '1', read: async () => new Uint8Array() }); // error
await readMetadataFromSource({ size: 1, read: async () => 'bytes' }); // error
await readTagsFromSource({ size: 1, read: async () => new Uint8Array() }, { minRead: '64k' }); // error
await readMetadataFromStream('song.mp3'); // error
await readMetadataFromStream(new Blob([]), { minRead: 4096 }); // error

void [cover, year, nothing, code, seconds, kind, composer, summaryPictures, summaryChapters];
import * as wasm from 'melotag/wasm';
const wasmBuffer: Buffer = await wasm.writeTagsToBuffer(new Uint8Array(1), {}); // error
void wasmBuffer;
