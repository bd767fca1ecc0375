#!/usr/bin/env bash
# Renders the embedded song twice, as users hear it and without speech or sound bank,
# and checks both renders against the song's quality bars (exemusic-check). A song folder
# with a measure.py also checks the full render against the targets of its mix.
# usage: tools/check-song.sh [BUILD_DIR [SONG_DIR]]
set -euo pipefail
build=${1:-build}
song=${2:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for variant in full thin; do
  args=()
  [ "$variant" = thin ] && args=(--no-speech --sound-bank none)
  echo "== $variant render ${args[*]}"
  "$build/exemusic-render" "${args[@]}" -o "$out/$variant.wav"
  "$build/exemusic-check" "$out/$variant.wav" || status=1
done
if [ -n "$song" ] && [ -f "$song/measure.py" ]; then
  echo "== the mix's targets ($song/measure.py)"
  python3 "$song/measure.py" "$build" "$out/full.wav" || status=1
fi
exit $status
