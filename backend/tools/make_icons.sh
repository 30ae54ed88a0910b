#!/usr/bin/env bash
# Draws the application icon (a white pulse line on a blue rounded square) and writes
# the icon set of the package plus the 32 × 32 RGBA window icon compiled into the
# program. Needs ImageMagick and python3. Run from backend/: bash tools/make_icons.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=icons
mkdir -p "$out"
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT
convert -size 512x512 xc:none -fill '#0a7cff' -draw 'roundrectangle 16,16 495,495 112,112' \
  -fill none -stroke white -strokewidth 40 -draw 'stroke-linecap round stroke-linejoin round polyline 88,272 184,272 224,176 288,352 328,240 424,240' \
  PNG32:"$big"
convert "$big" -resize 32x32 PNG32:"$out/32x32.png"
convert "$big" -resize 128x128 PNG32:"$out/128x128.png"
convert "$big" -resize 256x256 PNG32:"$out/128x128@2x.png"
convert "$out/32x32.png" "$out/128x128.png" "$out/128x128@2x.png" "$out/icon.ico"
convert "$out/32x32.png" -depth 8 RGBA:"$out/icon-32x32.rgba"
python3 - "$out" <<'PY'
import struct, sys, os
out = sys.argv[1]
# An icns file: "icns", total length, then (type, length, PNG data) entries.
entries = [(b'ic07', open(os.path.join(out, '128x128.png'), 'rb').read()),
           (b'ic08', open(os.path.join(out, '128x128@2x.png'), 'rb').read())]
body = b''.join(t + struct.pack('>I', len(d) + 8) + d for t, d in entries)
open(os.path.join(out, 'icon.icns'), 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
assert os.path.getsize(os.path.join(out, 'icon-32x32.rgba')) == 4096
PY
