#!/usr/bin/env python3
"""Writes score.mid, the placeholder song's score: four bars of C, A minor, F and G at
100 beats per minute, then a final C, one chord of three notes per bar on channel 0.
Run it from anywhere; it writes next to itself."""
import os
import struct

PPQ = 480
CHORDS = [(60, 64, 67), (57, 60, 64), (53, 57, 60), (55, 59, 62), (48, 60, 64)]


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def main():
    events = [(0, b"\xff\x51\x03" + (600000).to_bytes(3, "big"))]  # 100 beats per minute
    for bar, chord in enumerate(CHORDS):
        start = bar * 4 * PPQ
        end = start + (3 if bar == len(CHORDS) - 1 else 4) * PPQ - PPQ // 8
        for note in chord:
            events.append((start, bytes([0x90, note, 90])))
            events.append((end, bytes([0x80, note, 0])))
    events.sort(key=lambda e: e[0])
    track, last = b"", 0
    for tick, data in events:
        track += vlq(tick - last) + data
        last = tick
    track += vlq(0) + b"\xff\x2f\x00"
    midi = b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ) + b"MTrk" + struct.pack(">I", len(track)) + track
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "score.mid"), "wb") as f:
        f.write(midi)


if __name__ == "__main__":
    main()
