#!/usr/bin/env bash
# Draws the pictures the README shows: the patch's graph (Graphviz), a spectrogram of the
# whole song (sox) and its loudness and band levels by section (exemusic-check), from a
# build of the tools.  usage: make_pictures.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$here/pictures"
"$build/exemusic-patch" dot "$here/song.patch" -o "$tmp/song.dot"
dot -Tpng -Gdpi=56 "$tmp/song.dot" -o "$here/pictures/graph.png"
"$build/exemusic-render" -o "$tmp/song.wav"
sox "$tmp/song.wav" -n remix 1,2 rate 22050 spectrogram -x 1600 -y 420 -z 90 \
    -t "Lanterns" -c "exemusic" -o "$here/pictures/frequencies.png"
# exemusic-check exits 1 when the render misses a quality bar; the picture is drawn all the same
"$build/exemusic-check" "$tmp/song.wav" --song "$here" \
    --picture "$here/pictures/sections.png" >/dev/null || [ $? -eq 1 ]
echo "make_pictures.sh: pictures/graph.png pictures/frequencies.png pictures/sections.png"
