/// <reference types="node" />

/**
 * A position within a count: the track number and the total number of tracks, or the
 * disc number and the total number of discs. Either part may be missing.
 */
export interface ApiPosition {
  /** The position itself (track or disc number): a whole number from 0 to 4294967295. */
  no?: number | undefined;
  /** The count (total tracks or total discs): a whole number from 0 to 4294967295. */
  of?: number | undefined;
}

/**
 * One picture: the front cover, when it is read from or written into `ApiAudioTags.image`.
 * Read back, `data` is a Buffer; written, any Uint8Array will do (`ApiImage<Uint8Array>`).
 */
export interface ApiImage<Data extends Uint8Array = Buffer> {
  /** The picture's bytes, unchanged. */
  data: Data;
  /**
   * The MIME type. Read back, it is one of `"image/jpeg"`, `"image/png"`, `"image/gif"`,
   * `"image/bmp"` or `"image/tiff"`, and absent for any other type. Written, it is used only
   * when the bytes are none of those five images; otherwise the type found in the bytes wins,
   * and with neither the picture is stored as JPEG.
   */
  mimeType?: string | undefined;
  /** The picture's description, where the tag format stores one (ID3v2, Vorbis Comment, APE). */
  description?: string | undefined;
}

/**
 * The tag fields of one audio file. Every field is optional: reading leaves out the fields the
 * file does not have (except `artists` and `albumArtists`, which are present, possibly empty,
 * whenever the file has a primary tag); writing replaces the fields that are present and keeps
 * the others. A property that holds `undefined` counts as absent; `null` is refused.
 */
export interface ApiAudioTags<Data extends Uint8Array = Buffer> {
  /** The track's title. */
  title?: string | undefined;
  /**
   * The track's artists. Written as the single artist (the first element) and as the
   * artists joined with `", "`; read back split at every comma, so an artist whose name holds
   * a comma comes back in pieces. An empty array leaves the artists as they are.
   */
  artists?: string[] | undefined;
  /** The album's title. */
  album?: string | undefined;
  /**
   * The year of the recording. Read from the first four digits of the year or recording date;
   * written in decimal as both, where the format has a place for them.
   */
  year?: number | undefined;
  /** The genre, as text. */
  genre?: string | undefined;
  /** The track number and the total number of tracks. */
  track?: ApiPosition | undefined;
  /** The album's artists, joined with `", "` when written and split at every comma when read. */
  albumArtists?: string[] | undefined;
  /** The comment. */
  comment?: string | undefined;
  /** The disc number and the total number of discs. */
  disc?: ApiPosition | undefined;
  /**
   * The front cover. Read: the first picture of the front cover type. Written: every front
   * cover is removed and the new one takes the first place among the pictures. MP4 files store
   * no picture type: there the first cover is the front cover.
   */
  image?: ApiImage<Data> | undefined;
}

/** A container as {@link ApiAudioProperties.container} names it. */
export type ApiContainer =
  | 'MPEG'
  | 'AAC'
  | 'FLAC'
  | 'Ogg Vorbis'
  | 'Opus'
  | 'Speex'
  | 'MP4'
  | 'APE'
  | 'Musepack'
  | 'WavPack'
  | 'WAV'
  | 'AIFF'
  | 'Ogg FLAC'
  | 'DSF'
  | 'DSDIFF'
  | 'ASF'
  | 'Matroska'
  | 'WebM';

/**
 * What a file says of its audio. Every property but `container` is absent when the file does
 * not give it (never a made-up `0`).
 */
export interface ApiAudioProperties {
  /** The container, found from the file's content. */
  container: ApiContainer;
  /**
   * The codec: for instance `"MPEG-1 Layer 3"`, `"AAC LC"`, `"ALAC"`, `"FLAC"`, `"Vorbis"`,
   * `"Opus"`, `"Speex"`, `"PCM"`, `"IEEE float"`, `"A-law"`, `"mu-law"`, `"Monkey's Audio"`, `"Musepack SV7"`,
   * `"Musepack SV8"`, `"WavPack"`, `"DSD64"` (and `"DSD128"`, ...), `"DST"`, `"WMA"`, `"WMA Pro"`,
   * `"WMA Lossless"`, `"MP3"`, `"AAC"` (in Matroska).
   */
  codec?: string;
  /** Whether the codec keeps every sample exactly. */
  lossless?: boolean;
  /**
   * The length in seconds: the number of samples the file stores (less an encoder's priming
   * and padding where the file says how much) over the sample rate.
   */
  duration?: number;
  /**
   * Present, and `true`, only when the stored sample count was missing or contradicted the
   * file's size (a truncated file): `duration` was then estimated from the audio present.
   */
  durationEstimated?: true;
  /** The average bitrate over the audio data, in bits per second. */
  bitrate?: number;
  /**
   * Samples per second of each channel, in Hz. For Opus, 48000: the rate Opus always decodes
   * at (the input rate it stores is only a hint).
   */
  sampleRate?: number;
  /** The number of channels. */
  channels?: number;
  /** Bits per sample, where the format has one (PCM and lossless codecs). */
  bitsPerSample?: number;
}

/** A tag format as {@link ApiMetadata.tagTypes} names it. */
export type ApiTagType =
  | 'ID3v2.2'
  | 'ID3v2.3'
  | 'ID3v2.4'
  | 'ID3v1'
  | 'APE'
  | 'Vorbis Comment'
  | 'MP4'
  | 'RIFF INFO'
  | 'AIFF text'
  | 'ASF'
  | 'Matroska';


/** A number and a total, as a track or disc position. */
export interface ApiFieldPosition {
  no?: number;
  of?: number;
}

/**
 * The fields of the file, named the same for every tag format: each from the primary tag, else
 * from the file's other tags (APE, then ID3v1 in an MP3; RIFF INFO; AIFF text chunks). Each
 * maps to one item per format (the README's field table). A field that taggers store several
 * times is an array of the values as the format stores them apart (ID3v2.4 NUL-separated
 * values, repeated Vorbis fields, repeated APE values, several MP4 data atoms, repeated ASF
 * attributes); nothing is ever split at commas, and an ID3v2.3 text is never split at "/"
 * ("AC/DC" is one artist), so a list written as 2.3, joined with "/", reads back as one value.
 */
export interface ApiFields {
  title?: string;
  subtitle?: string;
  /** The artist as shown (TPE1, ARTIST, ©ART). */
  artist?: string;
  /** Every artist as a value of its own (the ARTISTS item). */
  artists?: string[];
  artistSort?: string;
  album?: string;
  albumSort?: string;
  albumArtists?: string[];
  albumArtistSort?: string;
  titleSort?: string;
  composers?: string[];
  composerSort?: string;
  lyricists?: string[];
  conductor?: string[];
  remixer?: string[];
  arranger?: string[];
  producer?: string[];
  engineer?: string[];
  mixer?: string[];
  djMixer?: string[];
  /** Each as 'Name (instrument)', or 'Name' alone; MP4, ASF and Matroska have no item for them. */
  performers?: string[];
  /** The recording date as stored ('2021', '2021-07-04'). */
  date?: string;
  /** The original release date; ID3v2.3 keeps only its year. */
  originalDate?: string;
  /** The year: the first four digits of the year item, or of the date where the tag has no year of its own. */
  year?: number;
  genres?: string[];
  grouping?: string;
  work?: string;
  movement?: string;
  movementNumber?: number;
  movementTotal?: number;
  track?: ApiFieldPosition;
  disc?: ApiFieldPosition;
  discSubtitle?: string;
  /** The comment without a description, else another one that is no player's own data ('iTunNORM', ...). */
  comment?: string;
  lyrics?: string;
  bpm?: number;
  key?: string;
  mood?: string;
  compilation?: boolean;
  label?: string[];
  catalogNumber?: string[];
  barcode?: string[];
  isrc?: string[];
  copyright?: string;
  encodedBy?: string;
  /** The encoder's settings (TSSE); MP4 has no item for it. */
  encoder?: string;
  language?: string[];
  media?: string[];
  releaseCountry?: string;
  releaseStatus?: string;
  releaseType?: string[];
  script?: string[];
  musicbrainz?: {
    recordingId?: string;
    trackId?: string;
    albumId?: string;
    artistIds?: string[];
    albumArtistIds?: string[];
    releaseGroupId?: string;
    workId?: string;
    discId?: string;
  };
  acoustId?: string;
  replayGain?: {
    trackGain?: string;
    trackPeak?: string;
    albumGain?: string;
    albumPeak?: string;
  };
  /**
   * Stars, 0 to 5 (an ID3v2 popularimeter's 0 to 255 in steps; a Vorbis or APE rating above 5
   * is on a scale of 0 to 100, 80 reading as 4); MP4 has no item for it.
   */
  rating?: number;
  originalYear?: number;
  asin?: string;
  /** The artist's web page (WOAR); MP4 has no item for it. */
  website?: string;
}

/** The ID3v2 picture types by name. MP4 stores none: its first cover reads as 'front cover', the others as 'other'. */
export type ApiPictureType =
  | 'other'
  | 'file icon'
  | 'other file icon'
  | 'front cover'
  | 'back cover'
  | 'leaflet'
  | 'media'
  | 'lead artist'
  | 'artist'
  | 'conductor'
  | 'band'
  | 'composer'
  | 'lyricist'
  | 'recording location'
  | 'during recording'
  | 'during performance'
  | 'video capture'
  | 'bright fish'
  | 'illustration'
  | 'band logo'
  | 'publisher logo';

/** One picture of the primary tag. */
export interface ApiPicture {
  type: ApiPictureType;
  /** The MIME type as stored, or as named from the bytes where the format stores none; may be empty. */
  mimeType: string;
  description: string;
  /** The picture's bytes; absent when read with `{ pictures: false }`. */
  data?: Buffer;
  /** The number of bytes, also when they were left out. */
  size: number;
  /** From the image's header, where it can be read. */
  width?: number;
  height?: number;
}

/** One item of the primary tag under its format's own key ('TXXX:MOOD', 'PRIV:owner', '----:com.apple.iTunes:MOOD', 'MOOD'). */
export interface ApiNativeItem {
  key: string;
  /** Text, or the bytes of a binary item. */
  value: string | Buffer;
}

/** Options of {@link readMetadata}. */
export interface ApiReadOptions {
  /** `false` leaves the pictures' bytes out (type, MIME type, description and size only), for library scans. Default `true`. */
  pictures?: boolean;
  /**
   * `false` gives the properties, the tag types and the tags alone ({@link ApiMetadataSummary}),
   * without the fields, pictures and native items: the quicker read for scans. Default `true`.
   */
  full?: boolean;
}

/** What a field may be set to in {@link ApiChanges}: a value replaces the item, `null` removes it. */
export type ApiFieldChanges = {
  [K in keyof ApiFields]?: ApiFields[K] extends object | undefined
    ? K extends 'track' | 'disc' | 'artists' | 'albumArtists' | 'composers' | 'lyricists' | 'conductor' | 'remixer'
        | 'arranger' | 'producer' | 'engineer' | 'mixer' | 'djMixer' | 'performers' | 'genres' | 'label' | 'catalogNumber' | 'barcode'
        | 'isrc' | 'language' | 'media' | 'releaseType' | 'script'
      ? ApiFields[K] | null
      : { [G in keyof NonNullable<ApiFields[K]>]?: NonNullable<ApiFields[K]>[G] | null }
    : ApiFields[K] | null;
};

/** A picture to write. */
export interface ApiPictureChange {
  /** Default 'front cover'. */
  type?: ApiPictureType;
  data: Uint8Array;
  /** Used only when the bytes are of no known image type. */
  mimeType?: string;
  description?: string;
  /** Accepted so that a picture {@link readMetadata} gave can be written back; found again from the bytes. */
  size?: number;
  width?: number;
  height?: number;
}

/**
 * Changes in the shape of the record {@link readMetadata} gives: a field that is present
 * replaces the item, `null` removes it, an absent one is kept; `pictures`, when given,
 * replaces the whole list; each `native` entry sets (`value`) or removes (`value: null`)
 * every item under its key. Everything else in the file is kept.
 */
export interface ApiChanges {
  fields?: ApiFieldChanges;
  pictures?: ApiPictureChange[];
  native?: { key: string; value: string | Uint8Array | null }[];
  /**
   * The whole chapter list: absent keeps every chapter byte, `null` or `[]` removes them
   * all. Starts must not decrease; not with `native` changes of chapter keys in one call.
   */
  chapters?: ApiChapterChange[] | null;
}

/** Where a file's chapters come from; the last three are read only. */
export type ApiChapterFormat = 'ID3v2' | 'QuickTime' | 'Nero' | 'Vorbis' | 'Matroska' | 'cue' | 'cuesheet' | 'ASF markers';

/** One chapter. Times are seconds, the stored unit divided out (7777 ms is 7.777). */
export interface ApiChapter {
  /** The ID3 element id, the Matroska ChapterUID in decimal, the Vorbis number ('001'). */
  id?: string;
  start: number;
  /** Only where the format stores one; never made up on read. */
  end?: number;
  title?: string;
  /** ID3 TIT3. */
  subtitle?: string;
  /** ID3 WXXX, Vorbis CHAPTERnnnURL. */
  url?: string;
  /** ID3 APIC sub-frame; its `data` is left out by `{ pictures: false }`. */
  picture?: ApiPicture;
  /** ID3: reached by no top-level table of contents; Matroska: ChapterFlagHidden. */
  hidden?: boolean;
}

/**
 * A chapter to write, in the shape `readMetadata` gives; times are rounded to the format's
 * unit. Where `end` is absent, ID3v2 takes the next chapter's start (the last one's: the duration).
 */
export type ApiChapterChange = Omit<ApiChapter, 'picture'> & { picture?: ApiPictureChange };

/** Options of {@link writeMetadata}. */
export interface ApiWriteOptions {
  /** The ID3v2 version written into MPEG, AAC, WAV and AIFF files: 4 (default) or 3. */
  id3v2Version?: 3 | 4;
  /** The MP4 chapter forms a chapter write makes: the QuickTime chapter track, Nero `chpl`, or both (default). */
  mp4Chapters?: 'both' | 'quicktime' | 'nero';
}

/** What {@link readMetadata} gives with `{ full: false }`. */
export interface ApiMetadataSummary {
  /** The audio properties. */
  properties: ApiAudioProperties;
  /** The tags the file holds, in the order they stand in it; empty when it holds none. */
  tagTypes: ApiTagType[];
  /** The primary tag's fields, exactly as {@link readTags} gives them. */
  tags: ApiAudioTags;
}

/** Everything {@link readMetadata} finds in one file. */
export interface ApiMetadata extends ApiMetadataSummary {
  /**
   * The file's fields by the field table: the primary tag's, and those it lacks from the
   * file's other tags; empty when the file has no tag.
   */
  fields: ApiFields;
  /** Every picture of the primary tag, in file order. */
  pictures: ApiPicture[];
  /** The primary tag's own items, in file order. */
  native: ApiNativeItem[];
  /** The file's chapters in their order; empty when it holds none. */
  chapters: ApiChapter[];
  /** Where the chapters come from; absent when there are none. */
  chapterFormat?: ApiChapterFormat;
  /** Each tag but the primary one, in file order, with its own items and pictures. */
  otherTags: ApiOtherTag[];
}

/** A tag of the file other than the primary one, in {@link ApiMetadata.otherTags}. */
export interface ApiOtherTag {
  /** As in {@link ApiMetadataSummary.tagTypes}. */
  type: ApiTagType;
  /** The tag's own items in file order. */
  native: ApiNativeItem[];
  /** Its pictures in file order (an APE tag's cover, say). */
  pictures: ApiPicture[];
}

/** The `code` of an error that melotag throws or rejects with. */
export type MelotagErrorCode =
  | 'GenericFailure'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * The errors of melotag: plain `Error` objects with an own `code` property.
 *
 * A bad argument is thrown synchronously, before any Promise exists, with the code of the
 * failed conversion (`"StringExpected"`, `"NumberExpected"`, `"InvalidArg"`, ...) and a message
 * that names the field, such as `"... on ApiPosition.no on ApiAudioTags.track"`. A failed
 * operation rejects its Promise with the code `"GenericFailure"` and a message that says which
 * step failed, such as `"Failed to open file: No such file or directory (os error 2)"` or
 * `"Failed to read audio file"`.
 */
export interface MelotagError extends Error {
  /** The status name of the failure; `"GenericFailure"` for every failed operation. */
  code: MelotagErrorCode;
}

/**
 * Reads the tags of the audio file at `path`; the file's type is found from its content.
 *
 * @param path - The file to read, absolute or relative to the working directory.
 * @returns The primary tag's fields; an empty object when the file has no primary tag.
 * @throws {@link MelotagError} `"StringExpected"` at once when `path` is not a string.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to open file: {cause}"`,
 * `"Failed to guess file type"` or `"Failed to read audio file"`.
 */
export function readTags(path: string): Promise<ApiAudioTags>;

/**
 * Reads the tags of a complete audio file held in memory. The Buffer is not changed.
 *
 * @param buffer - The whole audio file.
 * @returns The primary tag's fields; an empty object when the file has no primary tag.
 * @throws {@link MelotagError} at once when `buffer` is not a Uint8Array (a Buffer is one).
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to guess file type"` or
 * `"Failed to read audio file"`.
 */
export function readTagsFromBuffer(buffer: Uint8Array): Promise<ApiAudioTags>;

/**
 * Writes tag fields into the audio file at `path`, in place. Fields present in `tags` replace
 * what the file holds; absent fields, other tags and the audio are kept. A file without a
 * primary tag gets one.
 *
 * @param path - The file to change; it must be readable and writable.
 * @param tags - The fields to write.
 * @throws {@link MelotagError} at once when `path` is not a string or a field of `tags` has the
 * wrong type (the message names the field).
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to open file: {cause}"`,
 * `"Failed to guess file type"`, `"Failed to read audio file"`,
 * `"Failed to get primary tag after been added"` or `"Failed to write audio to buffer: {cause}"`.
 */
export function writeTags(path: string, tags: ApiAudioTags<Uint8Array>): Promise<void>;

/**
 * Writes tag fields into a copy of an audio file held in memory, as {@link writeTags} does.
 *
 * @param buffer - The whole audio file; it is not changed.
 * @param tags - The fields to write.
 * @returns A new Buffer holding the rewritten file.
 * @throws {@link MelotagError} at once when `buffer` is not a Uint8Array or a field of `tags` has
 * the wrong type.
 * Rejects with a {@link MelotagError} `"GenericFailure"`, with the messages of
 * {@link writeTags} except the one for opening a file.
 */
export function writeTagsToBuffer(buffer: Uint8Array, tags: ApiAudioTags<Uint8Array>): Promise<Buffer>;

/**
 * Removes the primary tag of the audio file at `path`, in place. Tags of other types and the
 * audio are kept; an Ogg stream keeps its comment header, emptied.
 *
 * @param path - The file to change; it must be readable and writable.
 * @throws {@link MelotagError} `"StringExpected"` at once when `path` is not a string.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to open file: {cause}"`,
 * `"Failed to guess file type"`, `"Failed to read audio file"` or
 * `"Failed to write audio file: {cause}"`.
 */
export function clearTags(path: string): Promise<void>;

/**
 * Removes the primary tag from a copy of an audio file held in memory, as {@link clearTags} does.
 *
 * @param buffer - The whole audio file; it is not changed.
 * @returns A new Buffer holding the file without its primary tag.
 * @throws {@link MelotagError} at once when `buffer` is not a Uint8Array (a Buffer is one).
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to guess file type"`,
 * `"Failed to read audio file"` or `"Failed to write audio file: {cause}"`.
 */
export function clearTagsToBuffer(buffer: Uint8Array): Promise<Buffer>;

/**
 * Reads the front cover of an audio file held in memory.
 *
 * @param buffer - The whole audio file; it is not changed.
 * @returns The picture's bytes, or `null` when the primary tag has no front cover (in MP4
 * files, which store no picture type, the first cover is the front cover).
 * @throws {@link MelotagError} at once when `buffer` is not a Uint8Array (a Buffer is one).
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to guess file type"` or
 * `"Failed to read audio file"`.
 */
export function readCoverImageFromBuffer(buffer: Uint8Array): Promise<Buffer | null>;

/**
 * Replaces the front cover in a copy of an audio file held in memory. The MIME type is found
 * from the picture's bytes (JPEG when they are no PNG, JPEG, GIF, BMP or TIFF); no other field
 * changes.
 *
 * @param buffer - The whole audio file; it is not changed.
 * @param image - The picture's bytes.
 * @returns A new Buffer holding the rewritten file.
 * @throws {@link MelotagError} at once when `buffer` or `image` is not a Uint8Array (a Buffer is one).
 * Rejects with a {@link MelotagError} `"GenericFailure"` whose message starts with
 * `"Failed to write cover image to buffer: "`.
 */
export function writeCoverImageToBuffer(buffer: Uint8Array, image: Uint8Array): Promise<Buffer>;

/**
 * Reads the front cover of the audio file at `path`.
 *
 * @param path - The file to read.
 * @returns The picture's bytes, or `null` when the primary tag has no front cover.
 * @throws {@link MelotagError} `"StringExpected"` at once when `path` is not a string.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to read file: {cause}"`,
 * `"Failed to guess file type"` or `"Failed to read audio file"`.
 */
export function readCoverImageFromFile(path: string): Promise<Buffer | null>;

/**
 * Replaces the front cover of the audio file at `path`, as {@link writeCoverImageToBuffer}
 * does, and writes the whole file back.
 *
 * @param path - The file to change.
 * @param image - The picture's bytes.
 * @throws {@link MelotagError} at once when `path` is not a string or `image` is not a Uint8Array (a Buffer is one).
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to read file: {cause}"`,
 * `"Failed to write cover image to buffer: {cause}"` or `"Failed to write file: {cause}"`.
 */
export function writeCoverImageToFile(path: string, image: Uint8Array): Promise<void>;

/**
 * Reads the audio properties, the tag types and the tags of the audio file at `path` in one
 * pass. Only the regions where the tags and properties live are read, except in MPEG and ADTS
 * files without a frame count, whose frames are walked.
 *
 * @param path - The file to read, absolute or relative to the working directory.
 * @param options - {@link ApiReadOptions}: `{ full: false }` reads the properties, tag types and tags alone.
 * @returns The file's {@link ApiMetadata}, or its {@link ApiMetadataSummary} with `{ full: false }`.
 * @throws {@link MelotagError} `"StringExpected"` at once when `path` is not a string, and
 * `"InvalidArg"` for a key `options` does not have (`"Unknown key \`picture\` on options"`).
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to open file: {cause}"`,
 * `"Failed to guess file type"` or `"Failed to read audio file"`.
 */
export function readMetadata(path: string, options?: ApiReadOptions & { full?: true }): Promise<ApiMetadata>;
export function readMetadata(path: string, options: ApiReadOptions & { full: false }): Promise<ApiMetadataSummary>;
export function readMetadata(path: string, options: ApiReadOptions): Promise<ApiMetadata | ApiMetadataSummary>;

/**
 * Reads the audio properties, the tag types and the tags of a complete audio file held in
 * memory, as {@link readMetadata} does. The Buffer is not changed.
 *
 * @param buffer - The whole audio file.
 * @param options - {@link ApiReadOptions}, as for {@link readMetadata}.
 * @returns The file's {@link ApiMetadata}, or its {@link ApiMetadataSummary} with `{ full: false }`.
 * @throws {@link MelotagError} at once when `buffer` is not a Uint8Array (a Buffer is one), and
 * for a key `options` does not have, as {@link readMetadata}.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to guess file type"` or
 * `"Failed to read audio file"`.
 */
export function readMetadataFromBuffer(buffer: Uint8Array, options?: ApiReadOptions & { full?: true }): Promise<ApiMetadata>;
export function readMetadataFromBuffer(buffer: Uint8Array, options: ApiReadOptions & { full: false }): Promise<ApiMetadataSummary>;
export function readMetadataFromBuffer(buffer: Uint8Array, options: ApiReadOptions): Promise<ApiMetadata | ApiMetadataSummary>;

/**
 * Writes changes into the primary tag of the audio file at `path` (made when it has none),
 * through the same locked, crash-safe save as {@link writeTags}.
 *
 * @param path - The file to change.
 * @param changes - What to set, remove or keep ({@link ApiChanges}).
 * @param options - The ID3v2 version to write ({@link ApiWriteOptions}).
 * @throws {@link MelotagError} at once for a bad argument, naming its place, such as
 * `"Expected a string, found Number 42 on fields.composers[1]"`, and `"InvalidArg"` for a key
 * that `changes`, a picture, a native entry or `options` does not have, naming where it
 * belongs: `"Unknown key \`title\` on changes; fields go under changes.fields"`. Nothing is written.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to open file: {cause}"`,
 * `"Failed to guess file type"`, `"Failed to read audio file"` or `"Failed to write audio to buffer: {cause}"`.
 */
export function writeMetadata(path: string, changes: ApiChanges, options?: ApiWriteOptions): Promise<void>;

/**
 * Writes changes into a copy of a complete audio file held in memory, as {@link writeMetadata}
 * does, and resolves with the new file. The Buffer passed in is not changed.
 *
 * @param buffer - The whole audio file.
 * @param changes - What to set, remove or keep ({@link ApiChanges}).
 * @param options - The ID3v2 version to write ({@link ApiWriteOptions}).
 * @throws {@link MelotagError} at once for a bad argument, naming its place.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to guess file type"`,
 * `"Failed to read audio file"` or `"Failed to write audio to buffer: {cause}"`.
 */
export function writeMetadataToBuffer(buffer: Uint8Array, changes: ApiChanges, options?: ApiWriteOptions): Promise<Buffer>;

/**
 * Undoes a change the file at `path` had made in place and never finished (the process
 * was killed, the machine stopped): its old content comes back from the change's journal,
 * which then goes. Every other function does the same when it opens the file; this one
 * does it on purpose (`melotag recover`).
 *
 * @param path - The file.
 * @returns `true` when the file had an unfinished change, `false` otherwise.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to open file: {cause}"`
 * (also when the journal cannot be applied).
 */
export function recoverFile(path: string): Promise<boolean>;

/**
 * The number of worker threads the calls run on: `MELOTAG_THREADS` or one per usable CPU
 * (see the README's Concurrency), fewer when the system refused more threads at load.
 */
export const threads: number;

/**
 * Which build serves the calls: `'native'`, the add-on, or `'wasm'`, the WebAssembly build
 * that `require('melotag')` falls back to where no native binary loads (or when
 * `MELOTAG_BACKEND=wasm` asks for it). Not enumerated with the functions.
 */
export const backend: 'native' | 'wasm';

/**
 * Bytes kept anywhere a read can reach: an object store, a file behind HTTP, a database.
 * Only the regions where the tags and properties live are read.
 */
export interface ApiByteSource {
  /** The whole file's length in bytes. A size that proves wrong fails the read. */
  size: number;
  /**
   * Gives `length` bytes from `offset` on: fewer only where the file ends. The last read
   * asks for one byte past `size`, to learn that the file ends there: give the bytes there
   * are. An ArrayBuffer is taken as well.
   */
  read(offset: number, length: number): Promise<Uint8Array | ArrayBuffer>;
}

/** Options of {@link readTagsFromSource} and {@link readMetadataFromSource}. */
export interface ApiSourceOptions {
  /** Once it fires, no more reads are made and the call rejects with its reason. */
  signal?: AbortSignal;
  /** The least a read asks for, in bytes: smaller reads are widened to it. Default 65536. */
  minRead?: number;
  /** The most bytes read in all: a call that needs more rejects. No limit by default. */
  maxBytes?: number;
}

/**
 * Reads the tags of the audio file a {@link ApiByteSource} holds, as {@link readTags} does,
 * fetching only the bytes they are in (a few reads of 64 KiB for most files). The reads are
 * kept for the call: no byte is asked for twice.
 *
 * @param source - `{ size, read(offset, length) }`.
 * @param options - {@link ApiSourceOptions}.
 * @throws {@link MelotagError} at once for a source or an option of the wrong shape, naming it,
 * such as `"Expected a function, found Undefined on source.read"`.
 * Rejects with a {@link MelotagError} `"GenericFailure"`: `"Failed to read source: {cause}"` (a read
 * that rejects, with its error's message), `"Failed to read source: short read at {offset}"`,
 * `"Failed to read source: more than {maxBytes} bytes needed"`, or as {@link readTagsFromBuffer};
 * with the signal's reason when it fires.
 */
export function readTagsFromSource(source: ApiByteSource, options?: ApiSourceOptions): Promise<ApiAudioTags>;

/**
 * Reads the audio properties, the tag types and the tags of the audio file a
 * {@link ApiByteSource} holds, as {@link readMetadata} does, fetching only the bytes they are
 * in, as {@link readTagsFromSource} does.
 *
 * @param source - `{ size, read(offset, length) }`.
 * @param options - {@link ApiReadOptions} and {@link ApiSourceOptions}.
 * @throws {@link MelotagError} at once for a source or an option of the wrong shape, naming it.
 * Rejects as {@link readTagsFromSource}.
 */
export function readMetadataFromSource(source: ApiByteSource, options?: ApiReadOptions & ApiSourceOptions & { full?: true }): Promise<ApiMetadata>;
export function readMetadataFromSource(source: ApiByteSource, options: ApiReadOptions & ApiSourceOptions & { full: false }): Promise<ApiMetadataSummary>;
export function readMetadataFromSource(source: ApiByteSource, options: ApiReadOptions & ApiSourceOptions): Promise<ApiMetadata | ApiMetadataSummary>;

/** Options of {@link readMetadataFromStream}. */
export interface ApiStreamOptions {
  /**
   * The stream's length in bytes (a Content-Length): the parts the tags are not in are then
   * skipped as they pass. Without it the whole stream is read to learn it, keeping its first
   * and last 8 MiB. A Blob has its own.
   */
  size?: number;
  /** Once it fires, the stream is released and the call rejects with its reason. */
  signal?: AbortSignal;
  /** The most bytes taken from the stream, skipped ones included (read, for a Blob): a call that needs more rejects. */
  maxBytes?: number;
}

/**
 * Reads the audio properties, the tag types and the tags of an audio file that comes as a
 * stream, as {@link readMetadata} does: a Blob (a browser's File, `fs.openAsBlob`) is read at
 * random, by `slice(...).arrayBuffer()`, as a {@link ApiByteSource}; a web ReadableStream or a
 * Node Readable only forwards, and what the tags are not in is dropped as it passes, so
 * memory stays bounded. The stream is released (cancelled, destroyed) when the call settles.
 *
 * @param stream - A Blob, a `ReadableStream<Uint8Array>` or a Node Readable of bytes.
 * @param options - {@link ApiReadOptions} and {@link ApiStreamOptions}.
 * @throws {@link MelotagError} at once for a stream or an option of the wrong shape, naming it.
 * Rejects as {@link readTagsFromSource}, and with `"Failed to read source: a stream cannot go back to {offset}"`
 * where the engine needs bytes that have passed.
 */
export function readMetadataFromStream(stream: Blob | ReadableStream<Uint8Array> | NodeJS.ReadableStream, options?: ApiReadOptions & ApiStreamOptions & { full?: true }): Promise<ApiMetadata>;
export function readMetadataFromStream(stream: Blob | ReadableStream<Uint8Array> | NodeJS.ReadableStream, options: ApiReadOptions & ApiStreamOptions & { full: false }): Promise<ApiMetadataSummary>;
export function readMetadataFromStream(stream: Blob | ReadableStream<Uint8Array> | NodeJS.ReadableStream, options: ApiReadOptions & ApiStreamOptions): Promise<ApiMetadata | ApiMetadataSummary>;
