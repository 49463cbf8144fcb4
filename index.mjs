import { createRequire } from 'node:module';

const melotag = createRequire(import.meta.url)('./index.js');

export const {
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
  recoverFile,
  threads,
  backend,
  readTagsFromSource,
  readMetadataFromSource,
  readMetadataFromStream,
} = melotag;
export default melotag;
