#!/usr/bin/env bash
# Remakes images/logo.png and images/icon.png from their SVG sources, and
# images/mesh.png (the page background) with the test browser. The PNGs
# are committed and the build only copies them, so this runs only after an SVG
# changed. Needs ImageMagick with an SVG renderer (librsvg2-bin) and the DejaVu
# fonts for the name in the logo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/images"

if ! command -v convert >/dev/null 2>&1; then
  echo "make-images: ImageMagick's convert is not installed (apt: imagemagick)" >&2
  exit 1
fi
if ! command -v rsvg-convert >/dev/null 2>&1; then
  echo "make-images: no SVG renderer for ImageMagick (apt: librsvg2-bin)" >&2
  exit 1
fi

for name in icon logo; do
  # -strip keeps dates and tool versions out, so remaking unchanged sources
  # leaves the committed files byte for byte as they were.
  convert -background none "$name.svg" -strip "PNG32:$name.png.tmp"
  mv "$name.png.tmp" "$name.png"
  echo "images/$name.png: $(identify -format '%wx%h' "$name.png")"
done
node mesh.mjs
