'use strict';
// The --help texts, one per command.

const general = `Usage: melotag <command> [options]

Read and write the tags of audio files (MP3, AAC, FLAC, Ogg Vorbis, Opus, Speex,
Ogg FLAC, MP4/M4A, Monkey's Audio, Musepack, WavPack, WAV, AIFF, DSF, DSDIFF,
ASF/WMA, Matroska/WebM).

Commands:
  read FILE...               print the tags as JSON
  read --recursive DIR...    read every audio file under DIR
  info FILE...               print the audio properties and the tag types as JSON
  write FILE... [fields]     change tag fields
  clear FILE...              remove the tag
  cover get FILE OUT         save the front cover to OUT
  cover set FILE IMAGE       replace the front cover with IMAGE
  chapters FILE...           print the chapters as JSON
  chapters --set LIST FILE...  replace the chapters with those in LIST (JSON)
  recover FILE...            undo a change in place that never finished

Run 'melotag <command> --help' for the options of a command.

Exit status: 0 when everything succeeded, 1 when a file failed, 2 on wrong usage.
`;

// The options and the failure report that read and info share.
const batchOptions = `  -r, --recursive   read every audio file under each DIR (by file extension)
  --all             with --recursive: try every file, whatever its extension
  -j, --jobs N      files read at the same time (default: twice the CPUs)
  --no-progress     no progress bar (it is shown only when standard error is a
                    terminal and --recursive is given)
  -h, --help        show this help

Files that fail are reported on standard error as 'FILE: message'; the exit
status is then 1.
`;

const read = `Usage: melotag read [options] FILE...
       melotag read --recursive [options] DIR...

Prints the tags of each FILE as JSON on standard output. One FILE gives its tags
object; several give an array of { "file", "tags" } or { "file", "error" }. The
cover is shown as its MIME type, description and size in bytes. FILE - reads
standard input as a stream, in bounded memory.

Options:
  --ndjson          one compact JSON object per line, { "file", "tags" } or
                    { "file", "error" }, printed as each file finishes
  --properties      the audio properties and the tag types beside the tags:
                    { "properties", "tagTypes", "tags" } (see 'melotag info --help')
  --full            the whole record instead of the tags: properties, tag types,
                    every field, the pictures (type, MIME type, size) and the tag's
                    own items (binary ones as their size)
${batchOptions}`;

const info = `Usage: melotag info [options] FILE...
       melotag info --recursive [options] DIR...

Prints the audio properties and the tags each FILE holds as JSON on standard
output: { "properties", "tagTypes" } for one FILE; an array of { "file",
"properties", "tagTypes" } or { "file", "error" } for several. FILE - reads
standard input as a stream.

properties: container, codec, lossless, duration (seconds), durationEstimated
(only when the length was estimated, as for a file cut short), bitrate (bits per
second), sampleRate (Hz), channels and bitsPerSample; a property the file does
not give is left out.
tagTypes: the tags in the order they stand in the file ("ID3v2.4", "APE",
"Vorbis Comment", "MP4", "RIFF INFO", ...).

Options:
  --ndjson          one compact JSON object per line, { "file", "properties",
                    "tagTypes" } or { "file", "error" }, printed as each file
                    finishes
${batchOptions}`;

const write = `Usage: melotag write FILE... [fields]

Writes the given fields into each FILE, in place. Fields not given are kept.

Fields:
  --title TEXT
  --artist NAME         repeat for several artists
  --album TEXT
  --year N
  --genre TEXT
  --track N[/TOTAL]     for example 3/12, 3 or /12
  --disc N[/TOTAL]      for example 1/2
  --album-artist NAME   repeat for several album artists
  --comment TEXT
  --json FILE           fields from a JSON object (- for standard input): title,
                        artists, album, year, genre, track, albumArtists,
                        comment, disc, as in the JavaScript API; the options
                        above win over it

Any field of the field table, or any item by its own key (instead of the fields
above):
  --set KEY=VALUE       a field name in any case (composers, musicbrainz.albumId,
                        track=3/12, compilation=1, albumartist for albumArtists,
                        ...) or a native key (TXXX:MOOD, MOOD,
                        ----:com.apple.iTunes:MOOD); repeat a list field or a
                        native key for several values
  --remove KEY          remove a field or every item under a native key
  --id3v2.3             write ID3v2.3 instead of 2.4 (MP3, AAC, WAV, AIFF)

Options:
  -h, --help            show this help
`;

const chapters = `Usage: melotag chapters [options] FILE...
       melotag chapters --set LIST [--id3v2.3] [--mp4 FORMS] FILE...
       melotag chapters --remove FILE...

Prints the chapters of each FILE as JSON: { "chapterFormat", "chapters" } for one
FILE, an array of { "file", ... } or { "file", "error" } for several. Each chapter
has its start (seconds) and, where the file gives them, id, end, title,
subtitle, url, picture (type, MIME type, size) and hidden. chapterFormat says
where they come from: ID3v2, QuickTime, Nero, Vorbis, Matroska, or the read-only
cue (WAV), cuesheet (FLAC) and ASF markers.

Options:
  --set LIST        write the chapters in the JSON file LIST (- for standard
                    input) into each FILE, replacing all it has: an array of
                    { "start", "end", "title", ... } or the { "chapters": [...] }
                    this command prints
  --remove          take every chapter out of each FILE
  --id3v2.3         with --set or --remove: write ID3v2.3 instead of 2.4
  --mp4 FORMS       with --set: the MP4 chapter forms, both (default),
                    quicktime or nero
${batchOptions}`;

const clear = `Usage: melotag clear FILE...

Removes the tag of each FILE (ID3v2 for MP3, AAC, WAV and AIFF; APE for Monkey's
Audio, Musepack and WavPack; Vorbis Comment for FLAC and Ogg; the item list for
MP4). Tags of other kinds and the audio are kept.

Options:
  -h, --help   show this help
`;

const cover = `Usage: melotag cover get [--type TYPE] FILE OUT
       melotag cover set [--type TYPE] FILE IMAGE

get   saves the front cover of FILE to OUT (- for standard output); exits with 1
      when FILE has no front cover. In MP4 files, which store no picture type,
      the first cover is the front cover.
set   replaces the front cover of FILE with the picture in IMAGE (- for standard
      input); its type is found from its bytes.

Options:
  --type TYPE  the picture instead of the front cover: back, front, or an ID3v2
               picture type's name ('artist', 'leaflet', ...); set replaces every
               picture of that type and keeps the others
  -h, --help   show this help
`;

const recover = `Usage: melotag recover FILE...

Undoes what a change made in the file itself left unfinished (the process was
killed, the machine stopped): the file gets its old content back from the
change's journal, which then goes. Prints 'FILE: recovered' for each file that
had one. Any other melotag call on the file does the same first.

Options:
  -h, --help   show this help
`;

module.exports = { general, read, info, write, clear, cover, chapters, recover };
