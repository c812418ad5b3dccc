#!/usr/bin/env bash
# Redraws the application icons: a stylised "T" in the accent colour on a dark rounded
# square. The outputs are committed; run this only to change the artwork.
# Needs ImageMagick 6 (convert) and python3 (for the .icns container, which
# ImageMagick cannot write); nothing else uses ImageMagick, so only this script installs it.
set -euo pipefail
cd "$(dirname "$0")"
../scripts/install-deps.sh --icons

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The master is drawn at 1024 pixels so that the 512 pixel icon and the macOS
# double-density entry both come from downscaling, which keeps the edges soft.
convert -size 1024x1024 xc:none \
  -fill '#13131c' -draw 'roundrectangle 64,64 959,959 200,200' \
  -fill none -stroke '#23233a' -strokewidth 8 -draw 'roundrectangle 68,68 955,955 196,196' \
  -stroke none -fill '#6366f1' \
  -draw 'roundrectangle 272,288 752,400 40,40' \
  -draw 'roundrectangle 456,288 568,744 40,40' \
  "PNG32:$work/master.png"

convert "$work/master.png" -filter Lanczos -resize 512x512 -strip "PNG32:icon.png"
for n in 16 32 64 128 256 512 1024; do
  convert "$work/master.png" -filter Lanczos -resize ${n}x${n} -strip "PNG32:$work/$n.png"
done
for n in 24 48; do
  convert "$work/master.png" -filter Lanczos -resize ${n}x${n} -strip "PNG32:$work/$n.png"
done

# Windows icon: the usual sizes, 256 stored as PNG by ImageMagick.
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
  "$work/128.png" "$work/256.png" icon.ico

# macOS icon: the container is a big-endian header followed by typed PNG entries.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
# Entry types that hold PNG data, by pixel size (the @2x types reuse larger images).
entries = [(b"icp4", 16), (b"icp5", 32), (b"ic11", 32), (b"icp6", 64), (b"ic07", 128),
           (b"ic12", 64), (b"ic08", 256), (b"ic13", 256), (b"ic09", 512), (b"ic14", 512),
           (b"ic10", 1024)]
body = b""
for kind, size in entries:
    with open(f"{work}/{size}.png", "rb") as f:
        png = f.read()
    body += kind + struct.pack(">I", 8 + len(png)) + png
with open("icon.icns", "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
