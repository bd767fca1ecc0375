#!/usr/bin/env bash
# The installed bundle as a user meets it: `cmake --install` puts it in the user's LV2
# folder (or LV2_DIR when the build names one), and with --prefix under PREFIX/lib/lv2;
# lv2info lists the installed plugin's ports, and jalv runs it as a client of a JACK
# server of its own (dummy driver, no sound card).
# usage: plugin_smoke.sh BUILD_DIR [LV2_DIR]
set -euo pipefail
build=$1
lv2dir=${2:-}
stage=$(mktemp -d)
jack_pid=
jalv_pid=
cleanup() {
  [ -n "$jalv_pid" ] && kill "$jalv_pid" 2>/dev/null || true
  [ -n "$jack_pid" ] && kill "$jack_pid" 2>/dev/null || true
  [ -n "$jalv_pid" ] && wait "$jalv_pid" 2>/dev/null || true
  [ -n "$jack_pid" ] && wait "$jack_pid" 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT
fail() { echo "plugin_smoke: $*" >&2; exit 1; }

# Staged under DESTDIR: the user's own folder is not touched.
DESTDIR=$stage/home cmake --install "$build" --component lv2 >/dev/null
installed() {
  for f in manifest.ttl exemusic.ttl exemusic.so; do
    [ -f "$1/exemusic.lv2/$f" ] || fail "the bundle installed into $1 has no $f: $(cd "$stage" && find . -type f)"
  done
}
installed "$stage/home${lv2dir:-$HOME/.lv2}"
if [ -z "$lv2dir" ]; then
  cmake --install "$build" --component lv2 --prefix "$stage/usr" >/dev/null
  installed "$stage/usr/lib/lv2"
  export LV2_PATH=$stage/usr/lib/lv2:/usr/lib/lv2
else
  export LV2_PATH=$stage/home$lv2dir:/usr/lib/lv2
fi

info=$(lv2info urn:exemusic:lv2) || fail "lv2info failed"
for symbol in control notify out_l out_r gain; do
  grep -q "Symbol: *$symbol\$" <<<"$info" || fail "lv2info lists no port '$symbol':"$'\n'"$info"
done
grep -q "Class: *Instrument Plugin" <<<"$info" || fail "lv2info does not show an instrument:"$'\n'"$info"

# A name fixed for this build: JACK frees a registry entry left by a server that died only
# for a server of the same name, and the registry holds eight.
export JACK_DEFAULT_SERVER=exemusic-plugin-$(printf %s "$build" | md5sum | cut -c1-8)
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 44100 -p 256 >"$stage/jackd.log" 2>&1 &
jack_pid=$!
for _ in $(seq 200); do
  jack_lsp >/dev/null 2>&1 && break
  sleep 0.1
done
jack_lsp >/dev/null 2>&1 || fail "the JACK server did not start: $(cat "$stage/jackd.log")"

jalv -i -n exemusic-smoke urn:exemusic:lv2 </dev/null >"$stage/jalv.log" 2>&1 &
jalv_pid=$!
for _ in $(seq 300); do
  jack_lsp 2>/dev/null | grep -q '^exemusic-smoke:out_r$' && break
  kill -0 "$jalv_pid" 2>/dev/null || break
  sleep 0.1
done
ports=$(jack_lsp 2>/dev/null)
grep -q '^exemusic-smoke:out_l$' <<<"$ports" || fail "jalv shows no output ports: $(cat "$stage/jalv.log")"
sleep 0.5
kill -0 "$jalv_pid" 2>/dev/null || fail "jalv stopped: $(cat "$stage/jalv.log")"
echo "plugin_smoke: lv2info and jalv run the installed bundle"
