#!/usr/bin/env bash
# Does the test suite catch faults? Applies the one-line faults of tools/mutations.txt, one
# at a time, to a scratch copy of this checkout (never to the checkout itself), rebuilds
# there, runs the tests that guard each fault and reports it as caught or SURVIVED.
#
# usage: tools/mutate.sh [--check] [--list] [--only NAME[,NAME...]] [--whole-suite]
#   --check        only verify that every fault's original text is still found, once, in its
#                  file (quick; run it after moving or renaming code, and fix the list)
#   --list         print the names of the faults
#   --only NAMES   apply only these faults (a comma-separated list of names or name prefixes)
#   --whole-suite  run the whole test binary for each fault instead of its `test:` filter
# environment:
#   MUTATE_DIR     the scratch copy (default: <checkout>-mutate beside this checkout, so that
#                  the shared compiler cache serves its first build); it is kept between runs
#                  and refreshed from the checkout's files, committed or not
#
# Each fault in the list is a block of lines, separated by blank lines:
#   name: arp-loop-step                      a short name
#   file: voices/arpeggiator.cpp             the file, from the top of the checkout
#   find: s.arpStep = bank.arpLoopStart;     exact text that must occur once in that file
#   repl: s.arpStep = 0;                     its replacement
#   test: Arpeggiator.*                      a test filter (--gtest_filter) that must go red,
#   ctest: song_quality_bars                 or a ctest regex instead
# Before any fault is applied, each fault's tests are run once on the clean copy: a test that
# fails already proves nothing. A fault that does not compile is reported as an error.
#
# Time on the shared 2-core machine, whole list: 35 minutes for a first run, of which the
# faults themselves took 15 (the two player faults about 2 minutes each, the others 5 to 40
# seconds, nearly all of it the rebuild); the rest was building the copy from scratch, which
# later runs only refresh. Exit status: 0 when every fault applied was caught.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
list="$src/tools/mutations.txt"
scratch=${MUTATE_DIR:-$src-mutate}
mode=run
only=""
whole=0
while [ $# -gt 0 ]; do
  case "$1" in
    --check) mode=check ;;
    --list) mode=list ;;
    --only) only=${2:?--only needs a list of names}; shift ;;
    --whole-suite) whole=1 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "mutate.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
  shift
done

# ---- the list ----
names=() files=() finds=() repls=() tests=() ctests=()
flush() {
  [ -z "${name:-}" ] && [ -z "${file:-}" ] && return 0
  if [ -z "${name:-}" ] || [ -z "${file:-}" ] || [ -z "${find:-}" ] || { [ -z "${test:-}" ] && [ -z "${ctest:-}" ]; }; then
    echo "mutate.sh: $list: the block ending at line $lineno needs name, file, find, repl and test (or ctest)" >&2
    exit 2
  fi
  names+=("$name") files+=("$file") finds+=("$find") repls+=("${repl:-}") tests+=("${test:-}") ctests+=("${ctest:-}")
  name="" file="" find="" repl="" test="" ctest=""
}
lineno=0
name="" file="" find="" repl="" test="" ctest=""
while IFS= read -r line || [ -n "$line" ]; do
  lineno=$((lineno + 1))
  case "$line" in
    '#'*) continue ;;
    '') flush; continue ;;
  esac
  key=${line%%:*}
  value=${line#"$key:"}
  value=${value# }
  case "$key" in
    name|file|find|repl|test|ctest) printf -v "$key" '%s' "$value" ;;
    *) echo "mutate.sh: $list:$lineno: unknown key '$key'" >&2; exit 2 ;;
  esac
done < "$list"
flush

selected() {
  [ -z "$only" ] && return 0
  local n=$1 want
  IFS=',' read -ra want <<< "$only"
  for w in "${want[@]}"; do [[ "$n" == "$w"* ]] && return 0; done
  return 1
}

# Occurrences of text $2 in file $1.
occurrences() { FIND="$2" python3 -c 'import os,sys; print(open(sys.argv[1], encoding="utf-8").read().count(os.environ["FIND"]))' "$1"; }

# ---- every original text still found, once ----
stale=0
for i in "${!names[@]}"; do
  f="$src/${files[$i]}"
  if [ ! -f "$f" ]; then
    echo "STALE  ${names[$i]}: ${files[$i]} does not exist (moved? update tools/mutations.txt)" >&2
    stale=1
    continue
  fi
  n=$(occurrences "$f" "${finds[$i]}")
  if [ "$n" != 1 ]; then
    echo "STALE  ${names[$i]}: the text is found $n times in ${files[$i]}, not once: ${finds[$i]}" >&2
    stale=1
  fi
done
if [ "$stale" = 1 ]; then
  echo "mutate.sh: tools/mutations.txt no longer matches the code; fix the entries above" >&2
  exit 2
fi
case "$mode" in
  check) echo "all ${#names[@]} faults still apply"; exit 0 ;;
  list) printf '%s\n' "${names[@]}"; exit 0 ;;
esac

# ---- the scratch copy ----
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$src")}
mkdir -p "$scratch"
echo "== refreshing the scratch copy $scratch" >&2
(cd "$src" && git ls-files -co --exclude-standard -z) > "$scratch/.files"
while IFS= read -r -d '' f; do
  [ -f "$src/$f" ] || continue
  if ! cmp -s "$src/$f" "$scratch/$f"; then
    mkdir -p "$(dirname "$scratch/$f")"
    cp "$src/$f" "$scratch/$f"  # a fresh time stamp, so that the build sees the change
  fi
done < "$scratch/.files"
# Files gone from the checkout go from the copy too (test sources are found by a glob).
(cd "$scratch" && find . -path ./build -prune -o -type f ! -name '.*' ! -name '*.log' -print | sed 's|^\./||' | sort) \
  > "$scratch/.have"
tr '\0' '\n' < "$scratch/.files" | sort | comm -23 "$scratch/.have" - | while IFS= read -r f; do rm -f "$scratch/$f"; done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$scratch/build/build.ninja" ]; then
  cmake -S "$scratch" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXEMUSIC_BENCH=OFF \
        "${launcher[@]}" >/dev/null
fi
build() { nice -n 10 ninja -C "$scratch/build" -j2 exemusic-tests exemusic-check >"$scratch/build.log" 2>&1; }

# Runs the tests of fault $1; status 0 when they pass.
run_tests() {
  local i=$1
  if [ -n "${ctests[$i]}" ]; then
    timeout 900 ctest --test-dir "$scratch/build" -R "${ctests[$i]}" >"$scratch/test.log" 2>&1
  elif [ "$whole" = 1 ]; then
    timeout 900 "$scratch/build/tests/exemusic-tests" >"$scratch/test.log" 2>&1
  else
    timeout 900 "$scratch/build/tests/exemusic-tests" --gtest_filter="${tests[$i]}" >"$scratch/test.log" 2>&1
  fi
}

current=""
# Puts back the copy's own file (the checkout may have moved on meanwhile), with a fresh time
# stamp so that the next build sees it.
restore() { [ -n "$current" ] && cp "$scratch/.original" "$scratch/$current"; current=""; }
trap restore EXIT

echo "== building the clean copy" >&2
if ! build; then
  echo "mutate.sh: the clean copy does not build; see $scratch/build.log" >&2
  exit 2
fi
chosen=()
for i in "${!names[@]}"; do selected "${names[$i]}" && chosen+=("$i"); done
[ ${#chosen[@]} -gt 0 ] || { echo "mutate.sh: no fault is named '$only'" >&2; exit 2; }
echo "== the guarding tests pass before any fault" >&2
declare -A passed=()
for i in "${chosen[@]}"; do
  key="${tests[$i]}|${ctests[$i]}"
  [ -n "${passed[$key]:-}" ] && continue  # each filter once
  passed[$key]=1
  if ! run_tests "$i"; then
    echo "mutate.sh: the tests of ${names[$i]} fail on the clean copy; see $scratch/test.log" >&2
    exit 2
  fi
done

caught=0 survived=0 errors=0
start=$(date +%s)
for i in "${chosen[@]}"; do
  t0=$(date +%s)
  cp "$scratch/${files[$i]}" "$scratch/.original"
  current=${files[$i]}
  FIND="${finds[$i]}" REPL="${repls[$i]}" python3 -c '
import os, sys
p = sys.argv[1]
s = open(p, encoding="utf-8").read()
open(p, "w", encoding="utf-8").write(s.replace(os.environ["FIND"], os.environ["REPL"], 1))' "$scratch/$current"
  if ! build; then
    verdict="ERROR (does not compile; see the list)"
    errors=$((errors + 1))
    cp "$scratch/build.log" "$scratch/${names[$i]}.build.log"
  elif run_tests "$i"; then
    verdict="SURVIVED"
    survived=$((survived + 1))
  else
    verdict="caught"
    caught=$((caught + 1))
  fi
  restore
  printf '%-34s %-10s %4ss  %s\n' "${names[$i]}" "$verdict" "$(( $(date +%s) - t0 ))" "${files[$i]}"
done
build || true  # leave the copy clean
echo "${#chosen[@]} faults: $caught caught, $survived survived, $errors did not compile ($(( ($(date +%s) - start) / 60 )) min)"
[ "$survived" = 0 ] && [ "$errors" = 0 ]
