#!/usr/bin/env bash
# Renders the embedded song twice, as users hear it and without speech or sound bank,
# and checks both renders against the song's quality bars (exemusic-check).
# usage: tools/check-song.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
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
exit $status
