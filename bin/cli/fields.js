'use strict';
// The kind of each metadata field, as the field table in the README gives it, for turning
// command-line texts into values. A name that is no field is a native key.
const kinds = {
  list: ['artists', 'albumArtists', 'composers', 'lyricists', 'conductor', 'remixer', 'arranger', 'producer',
    'engineer', 'mixer', 'djMixer', 'performers', 'genres', 'label', 'catalogNumber', 'barcode', 'isrc', 'language',
    'media', 'releaseType', 'script', 'musicbrainz.artistIds', 'musicbrainz.albumArtistIds'],
  number: ['year', 'movementNumber', 'movementTotal', 'bpm', 'rating', 'originalYear'],
  position: ['track', 'disc'],
  boolean: ['compilation'],
  text: ['title', 'subtitle', 'artist', 'artistSort', 'album', 'albumSort', 'albumArtistSort', 'titleSort',
    'composerSort', 'date', 'originalDate', 'grouping', 'work', 'movement', 'discSubtitle', 'comment', 'lyrics', 'key',
    'mood', 'copyright', 'encodedBy', 'encoder', 'releaseCountry', 'releaseStatus',
    'musicbrainz.recordingId', 'musicbrainz.trackId', 'musicbrainz.albumId', 'musicbrainz.releaseGroupId',
    'musicbrainz.workId', 'musicbrainz.discId', 'acoustId', 'replayGain.trackGain', 'replayGain.trackPeak',
    'replayGain.albumGain', 'replayGain.albumPeak', 'asin', 'website'],
};

const kindOf = new Map(Object.entries(kinds).flatMap(([kind, names]) => names.map((name) => [name, kind])));

// The field a command-line name stands for: the name itself in any case, or a list field
// by its singular ('albumartist', 'composer', as other taggers name them); undefined when
// none does.
const byFolded = new Map();
for (const name of kindOf.keys()) byFolded.set(name.toLowerCase(), name);
for (const [name, kind] of kindOf) {
  const singular = name.toLowerCase().replace(/s$/, '');
  if (kind === 'list' && !byFolded.has(singular)) byFolded.set(singular, name);
}
function fieldNamed(name) {
  return byFolded.get(name.toLowerCase());
}

// A name written as a field's would be (a lower-case word, 'musicbrainz.albumid') rather
// than as a format's own key ('TXXX:MOOD', 'MOOD', 'Mood', 'WM/Mood', an MP4 atom such
// as 'tmpo').
function looksLikeFieldName(name) {
  return /^[a-z][a-zA-Z0-9]*(\.[a-zA-Z0-9]+)?$/.test(name) && name.length !== 4;
}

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

module.exports = { kinds, kindOf, fieldNamed, looksLikeFieldName, setField, getField };
