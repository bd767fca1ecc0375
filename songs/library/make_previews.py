#!/usr/bin/env python3
"""Renders a short preview phrase of every instrument of the library and draws it as a
spectrogram, pictures/NAME.png; then writes README.md's table of instruments from the
first line of each file. Drums play four hits of C2, the others a rising phrase from
C3 and a held chord.

Usage: make_previews.py [BUILD_DIR]   (default: build, beside the checkout's top)
Needs exemusic-render from the build and sox."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PPQ = 480
DRUM_KINDS = {"kick", "snare", "clap", "hat", "tom", "rim"}


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def score(notes):
    """notes: (start beat, length in beats, note) at 100 beats per minute, channel 0."""
    events = [(0, 0, b"\xff\x51\x03" + (600000).to_bytes(3, "big"))]
    for start, length, note in notes:
        events.append((int(start * PPQ), 1, bytes([0x90, note, 100])))
        events.append((int((start + length) * PPQ), 0, bytes([0x80, note, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    track, last = b"", 0
    for tick, _, data in events:
        track += vlq(tick - last) + data
        last = tick
    track += vlq(0) + b"\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ) + b"MTrk" + struct.pack(">I", len(track)) + track


def phrase(kind):
    if kind in DRUM_KINDS:
        return [(b, 0.25, 36) for b in (0, 1, 2, 2.5)]
    melody = [(i * 0.5, 0.45, n) for i, n in enumerate((48, 55, 60, 64, 67, 72))]
    return melody + [(3.5, 2.5, n) for n in (60, 64, 67)]


def instruments():
    for file in sorted(os.listdir(HERE)):
        if not file.endswith(".patch"):
            continue
        with open(os.path.join(HERE, file)) as f:
            first = f.readline()
        # "# name (kind): description"
        head, _, description = first[2:].partition(": ")
        name, _, kind = head.partition(" (")
        yield name, kind.rstrip(")"), description.strip()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build")
    render = os.path.join(build, "exemusic-render")
    pictures = os.path.join(HERE, "pictures")
    os.makedirs(pictures, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        song = os.path.join(tmp, "preview")
        os.makedirs(song)
        for name, kind, description in instruments():
            print(f"{name}: rendering", flush=True)
            with open(os.path.join(song, "song.patch"), "w") as f:
                f.write(f'include "library/{name}.patch"\n'
                        f"channel 0 {{ play = VoiceManager(template: {name}, transpose: 0, glide: 0, arpStep: 0) }}\n"
                        "root = Multiply(Sum(channels), 1)\n")
            with open(os.path.join(song, "score.mid"), "wb") as f:
                f.write(score(phrase(kind)))
            with open(os.path.join(song, "song.settings"), "w") as f:
                f.write("length = 8 beats\n")
            wav = os.path.join(tmp, name + ".wav")
            subprocess.run([render, song, "-o", wav, "--library", HERE, "--no-speech", "--sound-bank", "none"],
                           check=True, stdout=subprocess.DEVNULL)
            png = os.path.join(pictures, name + ".png")
            subprocess.run(["sox", wav, "-n", "remix", "1", "rate", "22050", "spectrogram", "-x", "480", "-y", "160",
                            "-z", "90", "-t", f"{name}: {description}", "-o", png], check=True)
            rows.append(f"| `{name}` | {kind} | {description} | ![{name}](pictures/{name}.png) |")
    with open(os.path.join(HERE, "README.md"), "w") as f:
        f.write(HEADER + "\n".join(rows) + "\n")
    print(f"{len(rows)} instruments: pictures/ and README.md written")


HEADER = """# The instrument library

Instruments to start a song from, written with units (milliseconds, hertz, decibels,
semitones). Each file holds one voice template of the same name. A song includes one
and plays it from a voice manager:

    include "library/pluck.patch"
    channel 0 { lead = VoiceManager(template: pluck, transpose: 0, glide: 0, arpStep: 0) }

Includes that start with `library/` come from this folder (see tools/patchlang/LANGUAGE.md).
Copy a file into your song and change it to make it your own; `exemusic-patch explain`
shows what each value means. The drums sound the same at every note; everything else
follows the note.

The pictures are spectrograms of a preview phrase (drums: four hits; the rest: a rising
phrase from C3 and a held C major chord), 0 to 11 kHz, made by `make_previews.py`
(which also writes this table). Every instrument is compiled and played by the tests.

| Instrument | Kind | Sound | Preview |
|---|---|---|---|
"""

if __name__ == "__main__":
    main()
