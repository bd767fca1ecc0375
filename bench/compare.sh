#!/usr/bin/env bash
# Compares the rendering speed of the working tree with another commit on this machine,
# in one run: both renders of the song, alternately, several times each.
#
#   bench/compare.sh [REF] [--runs N] [--thin] [--embedded] [--build DIR]
#
# REF defaults to the merge-base with main. It is exported with `git archive` into
# DIR/compare/<commit>/ (DIR: the working tree's build directory, default build) and
# built there once; the working tree's exemusic-render is brought up to date in DIR.
# Times are CPU seconds of the whole process (user + system), which a busy machine
# disturbs less than wall time; each build's median is printed, with the ratio
# REF / working tree (above 1: the working tree is faster), each one's peak resident
# memory, and whether the two wrote the same bytes.
# --thin renders without speech and sound bank (the same on every machine).
# Both builds render the working tree's song: it is compiled into a raw image and sequence
# (exemusic-patch compile, exemusic-score import) and handed to each exemusic-render with
# --image, --sequence and --header, so a song that changed since REF does not change the
# work. --embedded renders each build's own embedded song instead.
set -euo pipefail

ref=""
runs=5
thin=0
embedded=0
song=songs/lanterns
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --thin) thin=1; shift ;;
    --embedded) embedded=1; shift ;;
    --build) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare.sh: unknown option '$1'" >&2; exit 2 ;;
    *) ref="$1"; shift ;;
  esac
done

top=$(git rev-parse --show-toplevel)
cd "$top"
[ -n "$ref" ] || ref=$(git merge-base HEAD main)
commit=$(git rev-parse --verify "$ref^{commit}") || { echo "compare.sh: no commit '$ref'" >&2; exit 2; }
short=${commit:0:10}

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_DIR=${CCACHE_DIR:-/work/.ccache-shared}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure() {  # source dir, build dir
  [ -f "$2/build.ninja" ] && return 0
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
}

echo "working tree: building exemusic-render in $build" >&2
configure "$top" "$build"
nice -n 10 ninja -C "$build" -j2 exemusic-render exemusic-patch exemusic-score >&2

refdir="$build/compare/$short"
if [ ! -x "$refdir/build/exemusic-render" ]; then
  echo "reference $short: exporting and building in $refdir" >&2
  rm -rf "$refdir"
  mkdir -p "$refdir/src"
  git archive "$commit" | tar -x -C "$refdir/src"
  configure "$refdir/src" "$refdir/build"
  nice -n 10 ninja -C "$refdir/build" -j2 exemusic-render >&2
fi

args=()
[ "$thin" = 1 ] && args=(--no-speech --sound-bank none)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ "$embedded" = 0 ]; then
  if ! "$refdir/build/exemusic-render" --help 2>&1 | grep -q -- '--image'; then
    echo "compare.sh: the reference's exemusic-render takes no --image; use --embedded" >&2
    exit 2
  fi
  length=$(sed -n 's/^length *= *\([0-9]*\).*/\1/p' "$song/song.settings" 2>/dev/null | head -1)
  "$build/exemusic-patch" compile "$song/song.patch" --image "$out/image.bin" --header "$out/header.txt" >&2
  "$build/exemusic-score" import "$song/score.mid" -o "$out/sequence.bin" ${length:+--length "$length"} >&2
  args+=(--image "$out/image.bin" --sequence "$out/sequence.bin" --header "$(cat "$out/header.txt")")
fi

# One render: prints "cpu-seconds peak-kilobytes".
render() {  # exe, output file
  /usr/bin/time -f "%U %S %M" -o "$out/time" "$1" "${args[@]}" -o "$2" >/dev/null 2>&1
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$out/time"
}

declare -a refTimes newTimes
refRss=0 newRss=0
for ((i = 1; i <= runs; ++i)); do
  read -r t m < <(render "$refdir/build/exemusic-render" "$out/ref.wav")
  refTimes+=("$t"); [ "$m" -gt "$refRss" ] && refRss=$m
  read -r t2 m2 < <(render "$build/exemusic-render" "$out/new.wav")
  newTimes+=("$t2"); [ "$m2" -gt "$newRss" ] && newRss=$m2
  printf 'run %d of %d: reference %s s, working tree %s s\n' "$i" "$runs" "$t" "$t2" >&2
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
refMed=$(median "${refTimes[@]}")
newMed=$(median "${newTimes[@]}")
same="differ"
cmp -s "$out/ref.wav" "$out/new.wav" && same="identical"

echo "song: $( [ "$embedded" = 1 ] && echo "each build's embedded song" || echo "$song of the working tree, for both"), $( [ "$thin" = 1 ] && echo 'thin render (no speech, no sound bank)' || echo 'as the player plays it')"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'reference    %s  median %6.2f s CPU  peak RSS %7.1f MiB\n' "$short" "$refMed" "$(echo "$refRss / 1024" | bc -l)"
printf 'working tree %s  median %6.2f s CPU  peak RSS %7.1f MiB\n' "$(git rev-parse --short=10 HEAD)" "$newMed" "$(echo "$newRss / 1024" | bc -l)"
printf 'ratio (reference / working tree): %.2f\n' "$(echo "$refMed / $newMed" | bc -l)"
printf 'peak RSS change: %+.1f %%\n' "$(echo "($newRss - $refRss) * 100 / $refRss" | bc -l)"
echo "outputs: $same"
[ "$same" = identical ]
