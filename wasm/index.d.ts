// melotag/wasm: the Buffer-form and source functions of the native package over the
// WebAssembly build, for browsers, Deno, Bun, workers and Node. Results hold Uint8Arrays where the
// native package gives Buffers; arguments, records and errors are the same.
import type {
  ApiAudioTags,
  ApiByteSource,
  ApiChanges,
  ApiMetadata,
  ApiMetadataSummary,
  ApiReadOptions,
  ApiSourceOptions,
  ApiStreamOptions,
  ApiWriteOptions,
} from '../index.js';

export type {
  ApiAudioProperties,
  ApiAudioTags,
  ApiByteSource,
  ApiChanges,
  ApiContainer,
  ApiFields,
  ApiImage,
  ApiMetadata,
  ApiMetadataSummary,
  ApiNativeItem,
  ApiPicture,
  ApiPosition,
  ApiReadOptions,
  ApiSourceOptions,
  ApiStreamOptions,
  ApiTagType,
  ApiWriteOptions,
  MelotagError,
  MelotagErrorCode,
} from '../index.js';

/** A record of the native package with its byte values as plain Uint8Arrays. */
export type WithBytes<T> = T extends Uint8Array
  ? Uint8Array
  : T extends readonly (infer U)[]
    ? WithBytes<U>[]
    : T extends object
      ? { [K in keyof T]: WithBytes<T[K]> }
      : T;

/**
 * Compiles melotag.wasm and keeps it. `source`: its URL, a Response (or a Promise of one),
 * its bytes, or a compiled `WebAssembly.Module` (edge workers, which cannot compile at run
 * time); by default the file beside this module. Calls made before it settles wait for
 * it; after it, argument errors throw synchronously.
 */
export function init(
  source?: string | URL | Response | Promise<Response> | ArrayBuffer | ArrayBufferView | WebAssembly.Module,
): Promise<void>;

export function readTagsFromBuffer(buffer: Uint8Array): Promise<WithBytes<ApiAudioTags>>;
export function writeTagsToBuffer(buffer: Uint8Array, tags: ApiAudioTags<Uint8Array>): Promise<Uint8Array>;
export function clearTagsToBuffer(buffer: Uint8Array): Promise<Uint8Array>;
export function readCoverImageFromBuffer(buffer: Uint8Array): Promise<Uint8Array | null>;
export function writeCoverImageToBuffer(buffer: Uint8Array, image: Uint8Array): Promise<Uint8Array>;
export function readMetadataFromBuffer(
  buffer: Uint8Array,
  options?: ApiReadOptions & { full?: true },
): Promise<WithBytes<ApiMetadata>>;
export function readMetadataFromBuffer(
  buffer: Uint8Array,
  options: ApiReadOptions & { full: false },
): Promise<WithBytes<ApiMetadataSummary>>;
export function readMetadataFromBuffer(
  buffer: Uint8Array,
  options: ApiReadOptions,
): Promise<WithBytes<ApiMetadata | ApiMetadataSummary>>;
export function writeMetadataToBuffer(buffer: Uint8Array, changes: ApiChanges, options?: ApiWriteOptions): Promise<Uint8Array>;

/**
 * Reads a {@link ApiByteSource} as the native function does: the same reads, asked one at a
 * time (the parse runs again after each, as an operation here cannot wait for a read), the
 * same records and errors.
 */
export function readTagsFromSource(source: ApiByteSource, options?: ApiSourceOptions): Promise<WithBytes<ApiAudioTags>>;
export function readMetadataFromSource(
  source: ApiByteSource,
  options?: ApiReadOptions & ApiSourceOptions & { full?: true },
): Promise<WithBytes<ApiMetadata>>;
export function readMetadataFromSource(
  source: ApiByteSource,
  options: ApiReadOptions & ApiSourceOptions & { full: false },
): Promise<WithBytes<ApiMetadataSummary>>;
export function readMetadataFromSource(
  source: ApiByteSource,
  options: ApiReadOptions & ApiSourceOptions,
): Promise<WithBytes<ApiMetadata | ApiMetadataSummary>>;

/** A Blob, a web ReadableStream, or any async iterable of bytes (a Node Readable). */
export type ByteStream = Blob | ReadableStream<Uint8Array> | AsyncIterable<Uint8Array>;

/**
 * Reads a Blob at random, and a stream forward only, as the native function does; where
 * the parse needs bytes that have passed it rejects with
 * `"Failed to read source: a stream cannot go back to {offset}"`.
 */
export function readMetadataFromStream(
  stream: ByteStream,
  options?: ApiReadOptions & ApiStreamOptions & { full?: true },
): Promise<WithBytes<ApiMetadata>>;
export function readMetadataFromStream(
  stream: ByteStream,
  options: ApiReadOptions & ApiStreamOptions & { full: false },
): Promise<WithBytes<ApiMetadataSummary>>;
export function readMetadataFromStream(
  stream: ByteStream,
  options: ApiReadOptions & ApiStreamOptions,
): Promise<WithBytes<ApiMetadata | ApiMetadataSummary>>;

/**
 * Reads a Blob (a File, say) by slices, only the regions the record needs, never the whole
 * Blob: {@link readMetadataFromSource} over the Blob's slices, with its options, giving the
 * record {@link readMetadataFromBuffer} gives for the Blob's bytes.
 * @throws {@link MelotagError} `"InvalidArg"` at once when `blob` is not a Blob.
 */
export function readMetadataFromBlob(
  blob: Blob,
  options?: ApiReadOptions & ApiSourceOptions & { full?: true },
): Promise<WithBytes<ApiMetadata>>;
export function readMetadataFromBlob(
  blob: Blob,
  options: ApiReadOptions & ApiSourceOptions & { full: false },
): Promise<WithBytes<ApiMetadataSummary>>;
export function readMetadataFromBlob(
  blob: Blob,
  options: ApiReadOptions & ApiSourceOptions,
): Promise<WithBytes<ApiMetadata | ApiMetadataSummary>>;

/** Always `'wasm'` here. */
export const backend: 'wasm';
