#!/usr/bin/env bash
# Draws the README's picture of exemusic-live's screen: the embedded song played on a JACK
# server of its own (dummy backend) inside tmux, a few keys pressed, the screen captured
# and drawn by screen_png.py.  usage: live-picture.sh [BUILD_DIR] [OUT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-$here/../pictures/live.png}
name=exemusic-picture-$$
tmp=$(mktemp -d)
jackd -n "$name" --no-realtime -d dummy -r 44100 -p 256 </dev/null >"$tmp/jackd.log" 2>&1 &
jack=$!
trap 'tmux -L "$name" kill-server 2>/dev/null || true; kill $jack 2>/dev/null || true; rm -rf "$tmp"' EXIT
sleep 1
tmux -L "$name" new-session -d -s live -x 104 -y 24 \
  "env JACK_DEFAULT_SERVER=$name $build/exemusic-live $here/../songs/lanterns --from 9 --no-connect; sleep 60"
# Wait until it plays, then: loop the four bars, mute channel 2, keyboard on channel 3.
for _ in $(seq 300); do tmux -L "$name" capture-pane -p -t live | grep -q playing && break; sleep 0.1; done
sleep 2
tmux -L "$name" send-keys -t live l Down Down m Down k
sleep 1.5
tmux -L "$name" capture-pane -e -p -t live >"$tmp/screen.txt"
mkdir -p "$(dirname "$out")"
python3 "$here/screen_png.py" "$tmp/screen.txt" "$out"
echo "live-picture.sh: $out"
