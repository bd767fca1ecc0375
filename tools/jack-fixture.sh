#!/usr/bin/env bash
# The JACK server of the live tests: the dummy backend keeps real time without a sound
# card; a name of its own lets several builds test side by side.
#   jack-fixture.sh start NAME PIDFILE    starts it and waits until clients can connect
#   jack-fixture.sh stop PIDFILE          stops the server started with that pid file
set -euo pipefail
export JACK_NO_START_SERVER=1

case "${1:-}" in
start)
  name=$2 pidfile=$3
  # A server left by an interrupted run of this build: stop it first.
  if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    kill "$(cat "$pidfile")"
    sleep 0.5
  fi
  jackd -n "$name" --no-realtime -d dummy -r 44100 -p 256 </dev/null >"$pidfile.log" 2>&1 &
  echo $! >"$pidfile"
  for _ in $(seq 100); do
    if JACK_DEFAULT_SERVER=$name jack_lsp 2>/dev/null | grep -q system:playback_1; then exit 0; fi
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.1
  done
  echo "jack-fixture: jackd -n $name did not start:" >&2
  cat "$pidfile.log" >&2
  exit 1
  ;;
stop)
  pidfile=$2
  [ -f "$pidfile" ] || exit 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$pidfile"
  ;;
*)
  echo "usage: jack-fixture.sh start NAME PIDFILE | stop PIDFILE" >&2
  exit 2
  ;;
esac
