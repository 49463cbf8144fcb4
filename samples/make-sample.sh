#!/usr/bin/env bash
# Makes the bundled sample: a short tone as MP3 with an ID3v2.4 tag and a front cover.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 22050 -c 1 "$work/tone.wav" synth 1.0 sine 440 fade 0.05 1.0 0.2
lame --quiet -b 32 --noreplaygain "$work/tone.wav" sample.mp3
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc`\x00\x00\x00\x02\x00\x01T\xa2O]\x00\x00\x00\x00IEND\xaeB`\x82' > "$work/cover.png"
/usr/bin/python3 - "$work/cover.png" <<'PY'
import sys
from mutagen.id3 import ID3, TIT2, TPE1, TXXX, TALB, TDRC, TCON, TRCK, TPOS, TPE2, COMM, APIC
tags = ID3()
tags.add(TIT2(encoding=3, text="A Quiet Tone"))
tags.add(TPE1(encoding=3, text="The Sine Waves"))
tags.add(TXXX(encoding=3, desc="ARTISTS", text="The Sine Waves, Guest Oscillator"))
tags.add(TALB(encoding=3, text="Test Signals"))
tags.add(TDRC(encoding=3, text="2024"))
tags.add(TCON(encoding=3, text="Ambient"))
tags.add(TRCK(encoding=3, text="3/12"))
tags.add(TPOS(encoding=3, text="1/2"))
tags.add(TPE2(encoding=3, text="The Sine Waves"))
tags.add(COMM(encoding=3, lang="XXX", desc="", text="One second of 440 Hz."))
tags.add(APIC(encoding=3, mime="image/png", type=3, desc="", data=open(sys.argv[1], "rb").read()))
tags.save("sample.mp3", v2_version=4)
PY
