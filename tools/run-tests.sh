#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite; then runs it
# again built with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/), and
# gives every fuzz target a 30-second smoke run (build-fuzz/, clang). CI runs exactly this.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
jobs="$(nproc)"

echo "== tests" >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== the fault list still finds its lines" >&2
# Each fault of tools/mutations.txt names a line of code; a move that loses one fails here,
# in seconds, instead of in the next long mutation run.
tools/mutate.sh --check

echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer" >&2
# The short placeholder song keeps the player's end-to-end test quick under the sanitizers.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXEMUSIC_SANITIZE=ON \
      -DEXEMUSIC_BENCH=OFF -DEXEMUSIC_SONG=placeholder >/dev/null
ninja -C build-sanitize
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== fuzz smoke" >&2
tools/fuzz.sh 30
