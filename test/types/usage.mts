// Typical use of the typings; compiles under --strict with no error.
import melotag, {
  readTags,
  readTagsFromBuffer,
  writeTags,
  writeTagsToBuffer,
  clearTags,
  clearTagsToBuffer,
  readCoverImageFromBuffer,
  writeCoverImageToBuffer,
  readCoverImageFromFile,
  writeCoverImageToFile,
  readMetadata,
  readMetadataFromBuffer,
  writeMetadata,
  writeMetadataToBuffer,
  readTagsFromSource,
  readMetadataFromSource,
  readMetadataFromStream,
  type ApiByteSource,
  type ApiChanges,
  type ApiFields,
  type ApiPicture,
  type ApiNativeItem,
  type ApiAudioProperties,
  type ApiAudioTags,
  type ApiContainer,
  type ApiMetadata,
  type ApiChapter,
  type ApiChapterFormat,
  type ApiMetadataSummary,
  type ApiTagType,
  type ApiImage,
  type ApiPosition,
  type MelotagError,
} from 'melotag';

const tags: ApiAudioTags = await readTags('song.mp3');
const title: string | undefined = tags.title;
const artists: string[] = tags.artists ?? [];
const year: number | undefined = tags.year;
const track: ApiPosition | undefined = tags.track;
const trackNo: number | undefined = track?.no;
const cover: ApiImage | undefined = tags.image;
const coverBytes: Buffer | undefined = cover?.data;
const mime: string | undefined = cover?.mimeType;

const fromBuffer: ApiAudioTags = await readTagsFromBuffer(Buffer.alloc(0));
const written: void = await writeTags('song.mp3', {
  title: 'T',
  artists: ['A', 'B'],
  album: undefined,
  year: 2024,
  genre: 'G',
  track: { no: 3, of: 12 },
  albumArtists: [],
  comment: '',
  disc: { of: 2 },
  image: { data: Buffer.from([0xff, 0xd8, 0xff]), mimeType: 'image/jpeg', description: 'front' },
});
const rewritten: Buffer = await writeTagsToBuffer(Buffer.alloc(0), { ...fromBuffer, title: 'again' });
const cleared: void = await clearTags('song.flac');
const clearedBytes: Buffer = await clearTagsToBuffer(rewritten);
const maybeCover: Buffer | null = await readCoverImageFromBuffer(clearedBytes);
const withCover: Buffer = await writeCoverImageToBuffer(clearedBytes, Buffer.alloc(4));
const fileCover: Buffer | null = await readCoverImageFromFile('song.m4a');
const coverWritten: void = await writeCoverImageToFile('song.m4a', withCover);
const viaDefault: Promise<ApiAudioTags> = melotag.readTags('song.ogg');

const metadata: ApiMetadata = await readMetadata('song.flac');
const properties: ApiAudioProperties = metadata.properties;
const container: ApiContainer = properties.container;
const seconds: number = properties.duration ?? 0;
const estimated: boolean = properties.durationEstimated === true;
const rate: number | undefined = properties.sampleRate;
const depth: number | undefined = properties.bitsPerSample;
const firstTag: ApiTagType | undefined = metadata.tagTypes[0];
const sameTags: ApiAudioTags = metadata.tags;
const secondTag: ApiTagType | undefined = metadata.otherTags[0]?.type;
const secondTagCover: number | undefined = metadata.otherTags[0]?.pictures[0]?.size;
const fromBytes: Promise<ApiMetadata> = readMetadataFromBuffer(Buffer.alloc(0));
const viaDefaultMetadata: Promise<ApiMetadata> = melotag.readMetadata('song.wav');

// The full record: fields by one naming, every picture, the tag's own items.
const fields: ApiFields = metadata.fields;
const composers: string[] = fields.composers ?? [];
const albumId: string | undefined = fields.musicbrainz?.albumId;
const fieldTrackNo: number | undefined = fields.track?.no;
const isCompilation: boolean | undefined = fields.compilation;
const isrcs: string[] | undefined = fields.isrc;
const firstPicture: ApiPicture | undefined = metadata.pictures[0];
const pictureBytes: Buffer | undefined = firstPicture?.data;
const firstNative: ApiNativeItem | undefined = metadata.native[0];
const nativeValue: string | Buffer | undefined = firstNative?.value;
const withoutBytes: ApiMetadata = await readMetadata('song.flac', { pictures: false });
const summary: ApiMetadataSummary = await readMetadata('song.flac', { full: false, pictures: false });
const summaryDuration: number | undefined = summary.properties.duration;
const summaryFromBytes: Promise<ApiMetadataSummary> = readMetadataFromBuffer(Buffer.alloc(0), { full: false });
const eitherRecord: ApiMetadataSummary = await readMetadata('song.flac', { full: Math.random() > 0.5 });
const changes: ApiChanges = {
  fields: { title: 'T', composers: ['A', 'B'], comment: null, musicbrainz: { albumId: null, workId: 'w' }, track: { no: 1 },
    isrc: ['A1', 'B2'], mixer: null },
  pictures: [{ type: 'back cover', data: new Uint8Array(4) }, { data: Buffer.alloc(2), description: 'd' }],
  native: [{ key: 'TXXX:MOOD', value: 'calm' }, { key: 'PRIV:me', value: new Uint8Array(2) }, { key: 'TXXX:OLD', value: null }],
};
const metadataWritten: void = await writeMetadata('song.mp3', changes, { id3v2Version: 3 });
const metadataBytes: Buffer = await writeMetadataToBuffer(plainBytes0(), changes);
const viaDefaultWrite: Promise<void> = melotag.writeMetadata('song.mp3', {});
const chapterList: ApiChapter[] = metadata.chapters;
const chapterFrom: ApiChapterFormat | undefined = metadata.chapterFormat;
const chapterTitle: string | undefined = chapterList[0]?.title;
const chapterPictureSize: number | undefined = chapterList[0]?.picture?.size;
const chaptersWritten: Buffer = await writeMetadataToBuffer(
  plainBytes0(),
  { chapters: [{ start: 0, title: 'One', url: 'https://example.org' }, { start: 7.777, end: 9, hidden: true, picture: { data: new Uint8Array(2) } }] },
  { mp4Chapters: 'nero' },
);
const chaptersRemoved: Promise<void> = writeMetadata('book.m4b', { chapters: null });

// A source: any object with a size and a read that resolves with bytes.
const remote: ApiByteSource = { size: 16, read: async (offset, length) => new Uint8Array(length) };
const sourceTags: ApiAudioTags = await readTagsFromSource(remote, { signal: AbortSignal.timeout(1000), minRead: 4096 });
const sourceMetadata: ApiMetadata = await readMetadataFromSource(remote, { pictures: false, maxBytes: 1 << 20 });
const sourceSummary: ApiMetadataSummary = await readMetadataFromSource({ size: 1, read: async () => new ArrayBuffer(1) }, { full: false });
const streamFromBlob: ApiMetadata = await readMetadataFromStream(new Blob([new Uint8Array(4)]));
const fromWebStream: ApiMetadataSummary = await readMetadataFromStream(new Blob([]).stream(), { full: false, size: 0 });
const fromReadable: ApiMetadata = await readMetadataFromStream(process.stdin, { maxBytes: 1 << 20, signal: AbortSignal.timeout(1000) });
void [sourceTags, sourceMetadata, sourceSummary, streamFromBlob, fromWebStream, fromReadable];

function plainBytes0(): Uint8Array {
  return new Uint8Array(16);
}

// Any Uint8Array is taken where bytes go in; what comes back is a Buffer.
const plainBytes = new Uint8Array(16);
const fromUint8: ApiAudioTags = await readTagsFromBuffer(plainBytes);
const coverFromUint8: Buffer = await writeCoverImageToBuffer(plainBytes, new Uint8Array(4));
const tagsFromUint8: Buffer = await writeTagsToBuffer(plainBytes, { image: { data: new Uint8Array(4) } });
await writeCoverImageToFile('song.m4a', plainBytes);
await clearTagsToBuffer(plainBytes);
const readBack: Buffer | undefined = fromUint8.image?.data;

try {
  await readTags('missing.mp3');
} catch (caught) {
  const error = caught as MelotagError;
  if (error.code === 'GenericFailure' || error.code === 'StringExpected') {
    const message: string = error.message;
    void message;
  }
}

void [title, artists, year, trackNo, coverBytes, mime, written, cleared, maybeCover, fileCover, coverWritten, viaDefault,
  coverFromUint8, tagsFromUint8, readBack];
void [container, seconds, estimated, rate, depth, firstTag, sameTags, fromBytes, viaDefaultMetadata];

// The WebAssembly face: the same records, with Uint8Arrays for bytes.
import * as wasm from 'melotag/wasm';
await wasm.init(new URL('https://example.com/melotag.wasm'));
const wasmTags = await wasm.readTagsFromBuffer(new Uint8Array(16));
const wasmCover: Uint8Array | undefined = wasmTags.image?.data;
const wasmRecord = await wasm.readMetadataFromBuffer(new Uint8Array(16));
const wasmPicture: Uint8Array | undefined = wasmRecord.pictures[0]?.data;
const wasmWritten: Uint8Array = await wasm.writeTagsToBuffer(new Uint8Array(16), { title: 'T' });
const fromBlob = await wasm.readMetadataFromBlob(new Blob([new Uint8Array(16)]), { full: false });
const blobContainer: string = fromBlob.properties.container;
const wasmSource = { size: 16, read: async (offset: number, length: number) => new Uint8Array(length) };
const sourceTitle: string | undefined = (await wasm.readTagsFromSource(wasmSource, { maxBytes: 1 << 20 })).title;
const sourceCover: Uint8Array | undefined = (await wasm.readMetadataFromSource(wasmSource, { pictures: true })).pictures[0]?.data;
const streamed = await wasm.readMetadataFromStream(new Blob([]).stream(), { size: 0, full: false });
void [sourceTitle, sourceCover, streamed.properties.container];
const backendName: 'native' | 'wasm' = melotag.backend;
void [wasmCover, wasmPicture, wasmWritten, backendName, wasm.backend, blobContainer];
