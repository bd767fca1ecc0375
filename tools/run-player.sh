#!/usr/bin/env bash
# Installs what is missing, builds the player and plays the song (Esc ends playback early).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build exemusic
exec ./build/exemusic
