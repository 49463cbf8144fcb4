// melotag/wasm: the Buffer-form functions of the native package over the WebAssembly
// build, for browsers, Deno, Bun, workers and Node. Results hold Uint8Arrays where the
// native package gives Buffers; arguments, records and errors are the same.
import type {
  ApiAudioTags,
  ApiChanges,
  ApiMetadata,
  ApiMetadataSummary,
  ApiReadOptions,
  ApiWriteOptions,
} from '../index.js';

export type {
  ApiAudioProperties,
  ApiAudioTags,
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
 * Reads a Blob (a File, say) by slices, only the regions the record needs, never the whole
 * Blob: the record {@link readMetadataFromBuffer} gives for its bytes, with the same options.
 * @throws {@link MelotagError} `"InvalidArg"` at once when `blob` is not a Blob.
 */
export function readMetadataFromBlob(blob: Blob, options?: ApiReadOptions & { full?: true }): Promise<WithBytes<ApiMetadata>>;
export function readMetadataFromBlob(blob: Blob, options: ApiReadOptions & { full: false }): Promise<WithBytes<ApiMetadataSummary>>;
export function readMetadataFromBlob(blob: Blob, options: ApiReadOptions): Promise<WithBytes<ApiMetadata | ApiMetadataSummary>>;

/** Always `'wasm'` here. */
export const backend: 'wasm';
