#!/usr/bin/env bash
# Redraws the application's icons (ImageMagick). Each is drawn at 2x and
# scaled down for 1x, so both sizes show the same picture.
set -euo pipefail
cd "$(dirname "$0")"

# The status image: a device server box with two serial ports and a link line.
status() {  # colour, output stem
    convert -size 72x72 xc:none -stroke "$1" -fill none -strokewidth 5 \
        -draw "roundrectangle 8,22 64,54 6,6" \
        -fill "$1" -stroke none -draw "circle 22,38 22,43" -draw "circle 36,38 36,43" \
        -stroke "$1" -strokewidth 5 -draw "line 50,38 50,10" -draw "line 50,10 64,10" \
        -resize 36x36 "$2@2x.png"
    convert "$2@2x.png" -resize 18x18 "$2.png"
}
status black StatusBar
status white StatusBar-dark

# The information icon beside the mapping table.
convert -size 64x64 xc:none -fill '#2f6fd6' -draw "circle 32,32 32,3" \
    -fill white -draw "circle 32,17 32,21" -draw "roundrectangle 28,27 36,52 2,2" \
    -resize 32x32 info@2x.png
convert info@2x.png -resize 16x16 info.png

# The application icon: the status picture in white on a blue tile.
convert -size 256x256 xc:none -fill '#2f6fd6' -draw "roundrectangle 8,8 248,248 40,40" \
    -stroke white -fill none -strokewidth 14 -draw "roundrectangle 40,90 216,190 16,16" \
    -fill white -stroke none -draw "circle 88,140 88,156" -draw "circle 136,140 136,156" \
    -stroke white -strokewidth 14 -draw "line 184,140 184,50" -draw "line 184,50 224,50" \
    -resize 128x128 Corvane@2x.png
convert Corvane@2x.png -resize 64x64 Corvane.png

# State dots for the "State" column.
dot() {  # colour, output stem
    convert -size 48x48 xc:none -fill "$1" -draw "circle 24,24 24,6" -resize 24x24 "$2@2x.png"
    convert "$2@2x.png" -resize 12x12 "$2.png"
}
dot '#2e9d3a' dot-green
dot '#e0a800' dot-amber
dot '#d33a2c' dot-red
dot '#8a8a8a' dot-grey
