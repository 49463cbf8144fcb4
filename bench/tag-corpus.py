# Copies each base file of the benchmark corpus to its place and tags it in its
# container's primary tag format. Reads the jobs as JSON on standard input; prints one
# line per job that failed and goes on with the others.
import base64
import json
import shutil
import sys

from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, COMM, ID3, TALB, TCON, TDRC, TIT2, TPE1, TPE2, TRCK, TPOS
from mutagen.mp4 import MP4, MP4Cover
from mutagen.oggopus import OggOpus
from mutagen.oggspeex import OggSpeex
from mutagen.oggvorbis import OggVorbis


def id3(path, t, cover, holder=None):
    tags = ID3()
    tags.add(TIT2(encoding=3, text=t['title']))
    tags.add(TPE1(encoding=3, text=t['artist']))
    tags.add(TALB(encoding=3, text=t['album']))
    tags.add(TDRC(encoding=3, text=str(t['year'])))
    tags.add(TCON(encoding=3, text=t['genre']))
    tags.add(TRCK(encoding=3, text=f"{t['track']}/{t['tracks']}"))
    tags.add(TPOS(encoding=3, text='1/1'))
    tags.add(TPE2(encoding=3, text=t['albumArtist']))
    tags.add(COMM(encoding=3, lang='eng', desc='', text=t['comment']))
    if cover:
        tags.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='', data=cover))
    if holder is None:
        tags.save(path, v2_version=4)
    else:
        f = holder(path)
        f.add_tags()
        for frame in tags.values():
            f.tags.add(frame)
        f.save(v2_version=4)


def vorbis_fields(f, t):
    f['TITLE'] = t['title']
    f['ARTIST'] = t['artist']
    f['ALBUM'] = t['album']
    f['DATE'] = str(t['year'])
    f['GENRE'] = t['genre']
    f['TRACKNUMBER'] = str(t['track'])
    f['TRACKTOTAL'] = str(t['tracks'])
    f['ALBUMARTIST'] = t['albumArtist']
    f['COMMENT'] = t['comment']


def picture(cover):
    p = Picture()
    p.type = 3
    p.mime = 'image/jpeg'
    p.data = cover
    return p


def flac(path, t, cover):
    f = FLAC(path)
    vorbis_fields(f, t)
    if cover:
        f.add_picture(picture(cover))
    f.save()


def ogg(kind):
    def tag(path, t, cover):
        f = kind(path)
        vorbis_fields(f, t)
        if cover:
            f['METADATA_BLOCK_PICTURE'] = base64.b64encode(picture(cover).write()).decode('ascii')
        f.save()
    return tag


def mp4(path, t, cover):
    f = MP4(path)
    f['\xa9nam'] = t['title']
    f['\xa9ART'] = t['artist']
    f['\xa9alb'] = t['album']
    f['\xa9day'] = str(t['year'])
    f['\xa9gen'] = t['genre']
    f['trkn'] = [(t['track'], t['tracks'])]
    f['aART'] = t['albumArtist']
    f['\xa9cmt'] = t['comment']
    if cover:
        f['covr'] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
    f.save()


def ape(path, t, cover):
    f = APEv2()
    f['Title'] = t['title']
    f['Artist'] = t['artist']
    f['Album'] = t['album']
    f['Year'] = str(t['year'])
    f['Genre'] = t['genre']
    f['Track'] = f"{t['track']}/{t['tracks']}"
    f['Album Artist'] = t['albumArtist']
    f['Comment'] = t['comment']
    if cover:
        f['Cover Art (Front)'] = APEValue(b'cover.jpg\0' + cover, BINARY)
    f.save(path)


def iff(module):
    def tag(path, t, cover):
        holder = getattr(__import__('mutagen.' + module, fromlist=['x']), module.upper())
        id3(path, t, cover, holder)
    return tag


TAGGERS = {
    'mp3': lambda p, t, c: id3(p, t, c),
    'aac': lambda p, t, c: id3(p, t, c),
    'wav': iff('wave'),
    'aiff': iff('aiff'),
    'flac': flac,
    'ogg': ogg(OggVorbis),
    'opus': ogg(OggOpus),
    'spx': ogg(OggSpeex),
    'm4a': mp4,
    'ape': ape,
    'mpc': ape,
    'wv': ape,
}

covers = {}
for job in json.load(sys.stdin):
    try:
        shutil.copyfile(job['src'], job['dst'])
        cover = None
        if job.get('cover'):
            if job['cover'] not in covers:
                covers[job['cover']] = open(job['cover'], 'rb').read()
            cover = covers[job['cover']]
        TAGGERS[job['container']](job['dst'], job['tags'], cover)
    except Exception as e:  # one bad job must not stop the corpus
        print(f"{job['dst']}: {type(e).__name__}: {e}", flush=True)
