#!/usr/bin/env bash
# Redraws the certificate window's icons (ImageMagick): the valid and invalid
# seals and the add image of the import panel's empty buttons. Drawn at 2x
# and scaled down for 1x.
set -euo pipefail
cd "$(dirname "$0")"

# A seal: a twelve-pointed rosette with rounded points, around (48,48).
seal_points() {
    python3 -c '
import math
pts = []
for i in range(48):
    a = math.pi * 2 * i / 48
    r = 44 if i % 4 in (0,) else (42 if i % 4 in (1, 3) else 38)
    pts.append("%.1f,%.1f" % (48 + r * math.cos(a), 48 + r * math.sin(a)))
print(" ".join(pts))'
}

seal() {  # colour, mark drawing, output stem
    convert -size 96x96 xc:none -fill "$1" -stroke none -draw "polygon $(seal_points)" \
        -stroke white -strokewidth 9 -draw "stroke-linecap round" -fill none -draw "$2" -resize 48x48 "$3@2x.png"
    convert "$3@2x.png" -resize 24x24 "$3.png"
}
seal "#2e9d3a" "line 29,50 42,63 line 42,63 67,35" checkmark.seal.fill
seal '#d33a2c' "line 33,33 63,63 line 63,33 33,63" xmark.seal.fill

# The add image: a plus sign in a dashed rounded square.
convert -size 128x128 xc:none -stroke '#7a7a7a' -strokewidth 4 -fill none \
    -draw "stroke-dasharray 10 6 roundrectangle 6,6 122,122 14,14" \
    -strokewidth 10 -draw "line 64,34 64,94" -draw "line 34,64 94,64" \
    -resize 64x64 NSAddTemplate@2x.png
convert NSAddTemplate@2x.png -resize 32x32 NSAddTemplate.png
