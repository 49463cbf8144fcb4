// What the page and the worker each do with the File: read its tags, cover and properties,
// write a new title into a copy and read that back, and read the File by slices and as a
// stream.
export async function readAndRetitle(melotag, file, title) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const tags = await melotag.readTagsFromBuffer(bytes);
  const cover = await melotag.readCoverImageFromBuffer(bytes);
  const { properties } = await melotag.readMetadataFromBuffer(bytes, { full: false });
  const written = await melotag.writeTagsToBuffer(bytes, { title });
  const readBack = await melotag.readTagsFromBuffer(written);
  const fromBlob = await melotag.readMetadataFromBlob(file);
  // And as a stream of known size, read forward.
  const fromStream = await melotag.readMetadataFromStream(file.stream(), { size: file.size });
  let argumentError;
  try {
    melotag.writeTagsToBuffer(bytes, { year: 'x' });
  } catch (error) {
    argumentError = { code: error.code, message: error.message };
  }
  return {
    title: tags.title,
    artists: tags.artists,
    cover: cover && { size: cover.length, isUint8Array: cover instanceof Uint8Array },
    coverBytes: cover,
    properties,
    writtenSize: written.length,
    readBackTitle: readBack.title,
    blob: { title: fromBlob.tags.title, properties: fromBlob.properties },
    stream: { title: fromStream.tags.title, properties: fromStream.properties },
    argumentError,
  };
}
