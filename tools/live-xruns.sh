#!/usr/bin/env bash
# Counts xruns and late periods of exemusic-live playing Lanterns with its screen on, as a
# musician runs it: a JACK server of its own (dummy backend, period 256, so no sound card is
# needed), the screen inside tmux, and a jump forward, two back and one to the start while
# it plays.   usage: live-xruns.sh [BUILD_DIR] [SECONDS] [-- JACKD_OPTIONS...]
# JACKD_OPTIONS default to a real-time server (`-R -P 70`); `-- --no-realtime` for one without.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
live=${LIVE:-$build/exemusic-live}
seconds=${2:-65}
shift $(( $# > 2 ? 2 : $# ))
[ "${1:-}" = -- ] && shift
server_options=("$@")
[ ${#server_options[@]} -gt 0 ] || server_options=(-R -P 70)
# A fixed name: JACK reclaims a dead server's registry entry only for a server of that name.
name=exemusic-xruns
tmp=$(mktemp -d)
jackd -n "$name" "${server_options[@]}" -d dummy -r 44100 -p 256 </dev/null >"$tmp/jackd.log" 2>&1 &
jack=$!
trap 'tmux -L "$name" kill-server 2>/dev/null || true; kill $jack 2>/dev/null && wait $jack 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do grep -q "self-connect-mode" "$tmp/jackd.log" 2>/dev/null && break; sleep 0.1; done
kill -0 $jack 2>/dev/null || { echo "live-xruns.sh: jackd did not start:" >&2; cat "$tmp/jackd.log" >&2; exit 1; }
tmux -L "$name" new-session -d -s live -x 104 -y 24 \
  "env JACK_DEFAULT_SERVER=$name $live $here/../songs/lanterns --no-connect --seconds $seconds 2>$tmp/err; sleep 30"
playing=0
for _ in $(seq 300); do
  tmux -L "$name" capture-pane -p -t live 2>/dev/null | grep -q playing && { playing=1; break; }
  sleep 0.1
done
if [ $playing = 0 ]; then
  echo "live-xruns.sh: exemusic-live did not start playing; it said:" >&2
  cat "$tmp/err" >&2
  tmux -L "$name" capture-pane -p -t live >&2 2>/dev/null || true
  exit 1
fi
started=$(date +%s)
at() { while [ $(( $(date +%s) - started )) -lt "$1" ]; do sleep 0.2; done; }
quarter=$(( seconds / 4 ))
at $quarter; tmux -L "$name" send-keys -t live Right 2>/dev/null || true
at $(( 2 * quarter )); tmux -L "$name" send-keys -t live Left Left 2>/dev/null || true
at $(( 3 * quarter )); tmux -L "$name" send-keys -t live Home 2>/dev/null || true
for _ in $(seq $(( 10 * (seconds + 60) ))); do grep -q xruns "$tmp/err" 2>/dev/null && break; sleep 0.1; done
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "live-xruns.sh: $seconds s, jackd ${server_options[*]}, period 256, load $load"
grep -E "jump|xruns|copies" "$tmp/err" || { echo "live-xruns.sh: no result; the screen was:" >&2; tmux -L "$name" capture-pane -p -t live >&2; exit 1; }
