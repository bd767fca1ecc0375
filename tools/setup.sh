#!/usr/bin/env bash
# Installs every Debian package exemusic needs to build, test and play.
# Idempotent: quiet and quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev
  libgsm1-dev
  libespeak-ng-dev espeak-ng-data
  libsoxr-dev
  libvorbis-dev
  timgm6mb-soundfont
  graphviz sox libebur128-dev libpng-dev
  clang-14 libclang-rt-14-dev
  lv2-dev liblilv-dev lilv-utils jalv jackd2
  libjack-jackd2-dev tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time scheduling; the tests run it without.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
