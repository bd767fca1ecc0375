#!/usr/bin/env python3
"""Writes score.mid, the score of "Lanterns", deterministically.

A minor, 100 beats per minute, 4/4, about 98 bars (3 minutes 56 seconds).

Channels (as the patch wires them):
  0 kick (A1)   1 clap   2 hats   3 bass (legato glide in the climax)   4 pad   5 arpeggio (held chords)
  6 lead (legato glide)   7 sound-bank melody, with controller 1 as expression   8 speech lines
  9 wavetable pad   10 buffer effects, switched by note-trigger controllers 112..115
  11 recorded hits (riser, impact)   12 crushed pluck
"""
import struct
import sys

PPQ = 480
BAR = 4 * PPQ
TOTAL_BARS = 98

events = []  # (tick, order, bytes); order puts note-offs before note-ons at one tick


def note(ch, bar, beat, length, key, vel=100):
    start = int(round((bar * 4 + beat) * PPQ))
    end = start + max(1, int(round(length * PPQ)) - 12)  # a short gap so repeated notes re-strike
    events.append((start, 2, bytes([0x90 | ch, key, vel])))
    events.append((end, 1, bytes([0x80 | ch, key, 0])))


def cc(ch, bar, beat, number, value):
    t = int(round((bar * 4 + beat) * PPQ))
    events.append((t, 3, bytes([0xB0 | ch, number, value])))


# ---- harmony ----
A, F, C, G, Em, Dm, E = "Am", "F", "C", "G", "Em", "Dm", "E"
ROOT = {"Am": 45, "F": 41, "C": 48, "G": 43, "Em": 40, "Dm": 38, "E": 40}   # bass octave 2..3
PAD = {
    "Am": [57, 60, 64, 69], "F": [57, 60, 65, 69], "C": [55, 60, 64, 67], "G": [55, 59, 62, 67],
    "Em": [55, 59, 64, 67], "Dm": [57, 62, 65, 69], "E": [56, 59, 64, 68],
}
ARP = {k: [n + 12 for n in v[:3]] for k, v in PAD.items()}
VERSE = [A, F, C, G]
CHORUS = [F, G, Em, A]
BREAK = [Dm, A, F, E]

sections = []  # (first bar, chords per bar)


def progression(first, chords, bars):
    out = []
    for i in range(bars):
        out.append((first + i, chords[i % len(chords)]))
    return out


intro = progression(0, VERSE, 8)
verse = progression(8, VERSE, 16)
chorus = progression(24, CHORUS, 16)
breakdown = progression(40, BREAK, 16)
build = progression(56, [F, G, F, G, Em, Em, E, E], 8)
climax = progression(64, VERSE, 8) + progression(72, CHORUS, 8) + progression(80, VERSE, 8)
outro = progression(88, [F, G, A, A, F, G, A, A, A, A], 10)
song = intro + verse + chorus + breakdown + build + climax + outro
chord_at = dict(song)
SECTIONS = [(0, "intro"), (8, "verse"), (24, "chorus"), (40, "breakdown"), (56, "build"), (64, "climax"),
            (88, "outro")]  # (first bar, name)


def section_of(bar):
    return [name for first, name in SECTIONS if first <= bar][-1]

# ---- pad: whole bars, everywhere but the outro's end; it swells through the build; the
# outro fades, and the last chord (A minor with an added ninth) is held into the end ----
# A tone shared by two chords in a row is held over, not struck again.
held = {}  # key -> (first bar, velocity)
def release_pad(key, bar):
    first, vel = held.pop(key)
    note(4, first, 0, 4 * (bar - first), key, vel)
for bar, ch in song:
    keys = set(PAD[ch]) if bar < 94 else set()
    restrike = bar in (56, 88) or 56 < bar < 64  # the build swells chord by chord; the outro starts afresh
    for k in sorted(held):
        if k not in keys or restrike:
            release_pad(k, bar)
    if bar < 8:
        vel = 70
    elif 56 <= bar < 64:
        vel = 56 + 8 * (bar - 56)
    elif bar >= 88:
        vel = 84 - 3 * (bar - 88)
    elif section_of(bar) == "chorus":
        vel = 76  # room for the sung lines and the music box
    elif section_of(bar) == "climax":
        vel = 96
    else:
        vel = 84
    for k in sorted(keys):
        if k not in held:
            held[k] = (bar, vel)
for k in sorted(held):
    release_pad(k, 94)
for k in (45, 57, 60, 64, 71, 76):
    note(4, 94, 2, 13, k, 62)  # after the last word

# ---- arpeggio: held chords; the arpeggiator plays them; it rises through the build and
# steps back while a line is sung ----
LINES = [(2, 60), (6, 61), (26, 62), (30, 63), (42, 64), (46, 65), (50, 66), (54, 67), (90, 68), (94, 69)]
for bar, ch in song:
    if (4 <= bar < 40) or (48 <= bar < 92):
        vel = 60 + 8 * (bar - 56) if 56 <= bar < 64 else (124 if section_of(bar) == "climax" else 100)
        if any(first <= bar <= first + 1 for first, _ in LINES):
            vel = 56
        for k in ARP[ch]:
            note(5, bar, 0, 4, k, vel)

# ---- bass: a line for each section ----
# (beat, length, interval above the root); None as the interval: a step towards the next root
BASS_VERSE = [(0.5, 0.5, 12), (1, 0.5, 0), (1.5, 0.5, 0), (2.5, 0.5, 12), (3, 0.5, 7), (3.5, 0.5, 12)]
BASS_CHORUS = [(0.5, 0.75, 0), (1.25, 0.25, 0), (1.5, 0.5, 12), (2.5, 0.5, 7), (3, 0.5, 10), (3.5, 0.5, None)]
BASS_CLIMAX = [(0.5, 0.5, 12), (1, 0.25, 0), (1.5, 0.5, 12), (2, 0.25, 0), (2.5, 0.5, 7), (3, 0.25, 12),
               (3.5, 0.5, None)]
BASS_HALF = [(0, 1.5, 0), (1.5, 0.5, 0), (2, 2, 7)]
BASS_BUILD = [(0.5 * i, 0.5, 12 * (i % 2)) for i in range(8)]  # root and octave in eighths


def bass_bar(bar, pattern, vel):
    r = ROOT[chord_at[bar]]
    nxt = ROOT[chord_at.get(bar + 1, chord_at[bar])]
    for beat, length, iv in pattern:
        # the step: a tone below or above the next root, whichever is nearer this one
        key = (nxt - 1 if nxt > r else nxt + 2) if iv is None else r + iv
        note(3, bar, beat, length, key, vel)


for bar, ch in song:
    sec = section_of(bar)
    # the bass leaves the downbeats of the kick to the kick: its line starts on the "and"
    if sec == "verse":
        bass_bar(bar, BASS_VERSE, 100)
    elif sec == "chorus":
        bass_bar(bar, BASS_CHORUS, 92)
    elif sec == "climax":
        bass_bar(bar, BASS_CLIMAX, 118)
    elif sec == "build":
        bass_bar(bar, BASS_HALF if bar < 60 else BASS_BUILD, 70 + 7 * (bar - 56))
    elif (sec == "breakdown" and bar >= 48) or (sec == "outro" and bar < 94):
        bass_bar(bar, BASS_HALF, 96)
note(3, 94, 2, 10, ROOT[A], 80)  # the last low A

# ---- drums ----
def fill(bar, vel=100):
    """Into the next section: the clap in sixteenths over the last two beats, rising."""
    for i in range(8):
        note(1, bar, 2 + 0.25 * i, 0.25, 39, min(127, vel - 30 + 5 * i))
    note(0, bar, 3.5, 0.5, 33, 110)


for bar in range(8, 88):
    sec = section_of(bar)
    if sec == "breakdown":
        continue
    for beat in range(4):
        if sec == "build" and bar < 60 and beat % 2:  # half-time kick at the start of the build
            continue
        note(0, bar, beat, 0.5, 33, 120 if beat == 0 else 108)
    if sec in ("chorus", "climax"):
        for beat in (1, 3):
            note(1, bar, beat, 0.5, 39, 127 if sec == "climax" else 108)
    for i in range(8):
        beat = i * 0.5
        if sec == "climax":
            note(2, bar, beat + 0.25, 0.25, 42, 60)
            if i % 2 == 1:
                note(2, bar, beat, 0.25, 42, 104)
        elif i % 2 == 1 and sec != "build":
            note(2, bar, beat, 0.25, 42, 84 if sec == "verse" else 76)
    if bar % 8 == 7 and bar >= 16:
        note(2, bar, 3.5, 0.5, 46, 100)  # open hat into the next phrase
for bar in (23, 39, 87):
    fill(bar)
# the build's snare roll: eighths, then sixteenths, then thirty-seconds, ever louder; hats
# join in sixteenths for its second half
for bar in range(56, 64):
    step = 0.5 if bar < 60 else (0.25 if bar < 62 else 0.125)
    n = int(4 / step)
    for i in range(n):
        vel = 12 + int(40 * ((bar - 56) * n + i) / (8 * n))
        note(1, bar, i * step, step, 39, vel)
    if bar >= 60:
        for i in range(16):
            note(2, bar, 0.25 * i, 0.25, 42, 40 + 8 * (bar - 60) + (16 if i % 2 else 0))
# sparse hats back in the second half of the breakdown
for bar in range(48, 56):
    for beat in (0.5, 1.5, 2.5, 3.5):
        note(2, bar, beat, 0.25, 42, 60)
# the outro keeps a soft kick until bar 92
for bar in range(88, 92):
    note(0, bar, 0, 0.5, 33, 100)
    note(0, bar, 2, 0.5, 33, 90)

# ---- lead: theme A (verse progression), legato glide ----
THEME_A = [
    [(0, 1.5, 76), (1.5, 0.5, 74), (2, 1, 72), (3, 1, 74)],
    [(0, 1.5, 76), (1.5, 0.5, 77), (2, 1, 76), (3, 1, 72)],
    [(0, 2, 79), (2, 1, 76), (3, 1, 72)],
    [(0, 3, 74), (3, 1, 71)],
    [(0, 1.5, 72), (1.5, 0.5, 71), (2, 1, 69), (3, 1, 72)],
    [(0, 2, 77), (2, 1, 76), (3, 1, 74)],
    [(0, 1, 76), (1, 1, 79), (2, 1, 84), (3, 1, 83)],
    [(0, 2.5, 74), (2.5, 0.5, 71), (3, 1, 74)],
]
# the answer: theme A's first half again, then a turn that climbs into the chorus
THEME_A_ANSWER = THEME_A[:4] + [
    [(0, 1, 72), (1, 0.5, 74), (1.5, 0.5, 76), (2, 2, 77)],
    [(0, 1.5, 77), (1.5, 0.5, 79), (2, 1, 81), (3, 1, 79)],
    [(0, 1, 76), (1, 1, 79), (2, 1, 84), (3, 1, 86)],
    [(0, 2, 83), (2, 1, 79), (3, 1, 74)],
]
THEME_B = [
    [(0, 1, 81), (1, 0.5, 79), (1.5, 0.5, 77), (2, 1, 76), (3, 1, 77)],
    [(0, 1.5, 79), (1.5, 0.5, 74), (2, 2, 74)],
    [(0, 1, 76), (1, 1, 79), (2, 1.5, 83), (3.5, 0.5, 81)],
    [(0, 3, 81), (3, 1, 76)],
    [(0, 1.5, 84), (1.5, 0.5, 81), (2, 2, 77)],
    [(0, 1, 86), (1, 1, 83), (2, 2, 79)],
    [(0, 1, 79), (1, 1, 76), (2, 1, 71), (3, 1, 76)],
    [(0, 4, 69)],
]
# the climax's own phrase over the verse chords: long high notes that fall in steps
THEME_C = [
    [(0, 2, 84), (2, 1, 83), (3, 1, 81)],
    [(0, 3, 81), (3, 0.5, 79), (3.5, 0.5, 77)],
    [(0, 2, 79), (2, 1, 76), (3, 1, 79)],
    [(0, 1.5, 83), (1.5, 0.5, 81), (2, 2, 79)],
    [(0, 2, 84), (2, 1, 86), (3, 1, 88)],
    [(0, 2, 89), (2, 1, 88), (3, 1, 84)],
    [(0, 1, 88), (1, 1, 84), (2, 1, 79), (3, 1, 84)],
    [(0, 3, 83), (3, 1, 79)],
]
# the last climax phrase: theme A an octave up where it climbs, ending on the tonic
THEME_A_LAST = THEME_A[:6] + [
    [(0, 1, 76), (1, 1, 79), (2, 1, 84), (3, 1, 88)],
    [(0, 4, 81)],
]


def phrase(ch, first_bar, theme, shift=0, vel=100, legato=False, bars=None):
    for i, bar_notes in enumerate(theme):
        if bars is not None and i not in bars:
            continue
        for beat, length, key in bar_notes:
            # legato: notes overlap by an eighth so the voice glides instead of re-striking
            extra = 0.12 if legato else 0
            note(ch, first_bar + i, beat, length + extra, key + shift, vel)


phrase(6, 16, THEME_A_ANSWER, vel=96)
phrase(6, 64, THEME_C, vel=120, legato=True)
phrase(6, 72, THEME_B, -12, vel=112, legato=True)
phrase(6, 80, THEME_A_LAST, vel=124, legato=True)
# sound-bank melody, above the pad: theme B in the chorus, answering the sung lines and
# resting under them, then whole; in the climax it doubles the lead's theme B an octave
# over it, and softly its last phrase in unison
phrase(7, 24, THEME_B, vel=90, bars={0, 1, 4, 5})
phrase(7, 32, THEME_B, vel=94)
phrase(7, 72, THEME_B, 0, vel=110)
phrase(7, 80, THEME_A_LAST, 0, vel=84)
phrase(7, 88, THEME_A[:4], -12, vel=90)
# controller 1 on channel 7: an expression swell per phrase (0..127)
for start in (24, 32, 72, 80, 88):
    for i in range(0, 33):
        t = i * 0.25
        bar = start + int(t)
        value = int(40 + 80 * (0.5 - 0.5 * __import__("math").cos(3.14159 * i / 32)))
        cc(7, bar, (t % 1) * 4, 1, value)

# ---- speech: one note per line (LINES, above); notes 60.. select the line ----
for bar, key in LINES:
    note(8, bar, 0, 4, key, 110 if section_of(bar) == "chorus" else 66)

# ---- wavetable pad in the breakdown and the outro ----
for bar, ch in breakdown + outro[:6]:
    for k in (PAD[ch][0] - 12, PAD[ch][2] - 12):
        note(9, bar, 0, 4, k, 90)

# ---- buffer effects: note-trigger controllers 112..115 on channel 10 switch the gates ----
def gate(ctrl, bar, beat, length):
    cc(10, bar, beat, ctrl, 100)
    b = bar * 4 + beat + length
    cc(10, int(b // 4), b % 4, ctrl, 0)

TAPE, REPEAT, GRAINS, REVERSE = 112, 113, 114, 115
gate(TAPE, 39, 2, 2)        # tape stop into the breakdown
# in the breakdown each four-bar phrase ends in a gesture: a stutter, a reverse, grains
gate(REPEAT, 43, 3, 1)
gate(REVERSE, 45, 3, 1)
gate(REPEAT, 47, 2, 2)
gate(GRAINS, 49, 2, 2)
gate(REPEAT, 51, 3.5, 0.5)
gate(GRAINS, 53, 0, 2)
gate(REVERSE, 55, 2, 2)     # reverse into the build
gate(GRAINS, 79, 3, 1)      # a scatter between the climax's phrases
gate(TAPE, 87, 3, 1)        # the tape slows into the outro

# ---- recorded hits ----
note(11, 62, 3.67, 5, 60, 110)   # the riser (2.6 s) ends on the climax's downbeat
note(11, 64, 0, 4, 62, 120)   # impact on the climax downbeat
note(11, 40, 0, 4, 62, 90)    # impact into the breakdown
note(11, 24, 0, 4, 61, 100)   # soft hit into the chorus

# ---- crushed pluck: a call in the breakdown, silent while a line is sung ----
sung = {bar for bar, _ in LINES}
for bar in range(40, 56):
    if bar in sung:
        continue
    ch = chord_at[bar]
    keys = [PAD[ch][0] + 12, PAD[ch][2] + 12]
    note(12, bar, 0.5, 0.5, keys[0], 90)
    note(12, bar, 1.5, 0.5, keys[1], 80)
    note(12, bar, 2.75, 0.25, keys[0] + 12, 70)


def kick_hits():
    """(seconds, chord) of every kick, for measuring it against the bass."""
    hits = sorted(t for t, _, data in events if data[0] == 0x90)
    return [(t / PPQ * 0.6, chord_at[t // BAR]) for t in hits]


def write_midi(path, channels=None):
    """channels: only these MIDI channels' events (a stem for measuring one part alone)."""
    events.sort(key=lambda e: (e[0], e[1]))
    track = bytearray()
    track += b"\x00\xFF\x51\x03" + (600000).to_bytes(3, "big")  # 100 beats per minute
    track += b"\x00\xFF\x58\x04\x04\x02\x18\x08"
    last = 0
    for t, _, data in events:
        if channels is not None and data[0] & 0x0F not in channels:
            continue
        delta = t - last
        last = t
        v = delta & 0x7F
        buf = [v]
        delta >>= 7
        while delta:
            buf.insert(0, 0x80 | (delta & 0x7F))
            delta >>= 7
        track += bytes(buf) + data
    track += b"\x00\xFF\x2F\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


if __name__ == "__main__":
    # compose.py [score.mid]  or  compose.py --channels 6,7 stem.mid
    args = sys.argv[1:]
    only = None
    if args[:1] == ["--channels"]:
        only = {int(c) for c in args[1].split(",")}
        args = args[2:]
    write_midi(args[0] if args else "score.mid", only)
    print(f"{len(events)} events", file=sys.stderr)
