#!/usr/bin/env bash
# Makes the song's recordings with sox, from nothing but its synthesizers: no outside audio.
# Each is 16-bit mono; the patch compiler encodes them to GSM 06.10.
set -euo pipefail
cd "$(dirname "$0")"
command -v sox >/dev/null || { echo "make_samples.sh: sox is needed (apt-get install sox)" >&2; exit 1; }

# clap.wav, 11025 Hz: three quick band-passed noise bursts and a short tail.
sox -n -r 11025 -b 16 -c 1 -D clap.wav synth 0.012 whitenoise gain -3 \
    pad 0 0.009 repeat 2 pad 0 0.02 \
    bandpass 1300 1.2q fade t 0 0.045 0.03 gain -n -1
sox -n -r 11025 -b 16 -c 1 -D clap-tail.wav synth 0.22 whitenoise bandpass 1100 0.9q fade p 0 0.22 0.2 gain -n -9
sox -D -m clap.wav clap-tail.wav clap-mix.wav
sox -D clap-mix.wav -r 11025 -b 16 clap.wav gain -n -1 && rm -f clap-tail.wav clap-mix.wav

# riser.wav, 22050 Hz: a noise sweep with a rising sine underneath, 2.6 seconds.
sox -n -r 22050 -b 16 -c 1 -D riser-noise.wav synth 2.6 pinknoise \
    sinc 200-9000 fade q 2.4 2.6 0.02 gain -n -6
sox -n -r 22050 -b 16 -c 1 -D riser-tone.wav synth 2.6 sine 110-880 fade q 2.4 2.6 0.02 gain -n -10
sox -D -m riser-noise.wav riser-tone.wav riser.wav gain -n -1 && rm -f riser-noise.wav riser-tone.wav

# impact.wav, 11025 Hz: a falling low sine with a noisy attack, 1.4 seconds.
sox -n -r 11025 -b 16 -c 1 -D impact-low.wav synth 1.4 sine 90-32 fade p 0 1.4 1.3 gain -n -2
sox -n -r 11025 -b 16 -c 1 -D impact-hit.wav synth 0.25 brownnoise fade p 0 0.25 0.24 gain -n -8
sox -D -m impact-low.wav impact-hit.wav impact.wav gain -n -1 && rm -f impact-low.wav impact-hit.wav

# vowel.wav, 44100 Hz: a sung "ah" at 220 Hz whose brightness opens over one second, for
# the wavetable pad to cut its cycles from.
sox -n -r 44100 -b 16 -c 1 -D vowel-raw.wav synth 1.0 sawtooth 220 sawtooth 220.4 \
    gain -n -6
sox -D vowel-raw.wav vowel-dark.wav lowpass 700 bandpass 800 2q gain -n -3 trim 0 0.5
sox -D vowel-raw.wav vowel-bright.wav bandpass 1150 1.5q bandpass 2600 3q gain -n -3 trim 0.5 0.5
sox -D vowel-dark.wav vowel-bright.wav vowel.wav splice 0.5,0.02 gain -n -1
rm -f vowel-raw.wav vowel-dark.wav vowel-bright.wav
echo "make_samples.sh: clap.wav riser.wav impact.wav vowel.wav"
