#!/bin/sh
# Makes kestrel.ico (icon resource 128) from the program's picture, app/icon/kestrel.svg:
# 16, 32, 48 and 256 pixels, the large one PNG-compressed as Windows expects.
#   app/win32/res/make-icon.sh [SVG] [ICO]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
svg=${1:-$here/../../icon/kestrel.svg}
ico=${2:-$here/kestrel.ico}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 32 48 256; do
  rsvg-convert -w "$size" -h "$size" -o "$work/$size.png" "$svg"
done
icotool -c -o "$ico" "$work/16.png" "$work/32.png" "$work/48.png" -r "$work/256.png"
