'use strict';
// The kind of each metadata field, as the field table in the README gives it, for turning
// command-line texts into values. A name that is no field is a native key.
const kinds = {
  list: ['artists', 'albumArtists', 'composers', 'lyricists', 'genres', 'releaseType', 'musicbrainz.artistIds',
    'musicbrainz.albumArtistIds'],
  number: ['year', 'movementNumber', 'movementTotal', 'bpm', 'rating', 'originalYear'],
  position: ['track', 'disc'],
  boolean: ['compilation'],
  text: ['title', 'subtitle', 'artist', 'artistSort', 'album', 'albumSort', 'albumArtistSort', 'titleSort',
    'composerSort', 'conductor', 'remixer', 'arranger', 'producer', 'engineer', 'date', 'originalDate', 'grouping',
    'work', 'movement', 'discSubtitle', 'comment', 'lyrics', 'key', 'mood', 'label', 'catalogNumber', 'barcode', 'isrc',
    'copyright', 'encodedBy', 'encoder', 'language', 'media', 'releaseCountry', 'releaseStatus', 'script',
    'musicbrainz.recordingId', 'musicbrainz.trackId', 'musicbrainz.albumId', 'musicbrainz.releaseGroupId',
    'musicbrainz.workId', 'musicbrainz.discId', 'acoustId', 'replayGain.trackGain', 'replayGain.trackPeak',
    'replayGain.albumGain', 'replayGain.albumPeak', 'asin', 'website'],
};

const kindOf = new Map(Object.entries(kinds).flatMap(([kind, names]) => names.map((name) => [name, kind])));

// Sets `name` ("musicbrainz.albumId" nests) in a fields object.
function setField(fields, name, value) {
  const dot = name.indexOf('.');
  if (dot < 0) fields[name] = value;
  else (fields[name.slice(0, dot)] ??= {})[name.slice(dot + 1)] = value;
}

function getField(fields, name) {
  const dot = name.indexOf('.');
  return dot < 0 ? fields[name] : fields[name.slice(0, dot)]?.[name.slice(dot + 1)];
}

module.exports = { kinds, kindOf, setField, getField };
