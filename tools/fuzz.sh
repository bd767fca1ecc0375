#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz/) and runs each for a bounded
# time: tools/fuzz.sh [SECONDS per target, default 60] [TARGET...] (default: every target).
# Each target grows a working corpus in build-fuzz/corpus/<target>, seeded from
# tests/fuzz/corpus/<target>; a finding is left in build-fuzz/findings/<target>/ and makes
# the script fail. Check a finding in as a regression input once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ is missing (tools/setup.sh installs clang-14)" >&2
  exit 1
fi
if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
        -DEXEMUSIC_FUZZ=ON -DEXEMUSIC_TESTS=OFF -DEXEMUSIC_BENCH=OFF >/dev/null
fi
ninja -C build-fuzz fuzz >/dev/null

if [ $# -eq 0 ]; then
  set --
  for program in build-fuzz/tests/fuzz/fuzz-*; do set -- "$@" "${program##*/fuzz-}"; done
fi

status=0
for target in "$@"; do
  program="build-fuzz/tests/fuzz/fuzz-$target"
  seeds="tests/fuzz/corpus/$target"
  work="build-fuzz/corpus/$target"
  findings="build-fuzz/findings/$target"
  if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no program $program or no seeds in $seeds" >&2
    status=1
    continue
  fi
  mkdir -p "$work" "$findings"
  log="build-fuzz/findings/$target.log"
  start=$(date +%s)
  if "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $target: $(( $(date +%s) - start )) s, $runs runs, no finding"
  else
    echo "fuzz: $target: FINDING after $(( $(date +%s) - start )) s; see $log and $findings/" >&2
    grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|^ +#[0-9]+ ' "$log" | head -24 >&2 || true
    status=1
  fi
done
exit $status
