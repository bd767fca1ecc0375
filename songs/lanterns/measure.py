#!/usr/bin/env python3
"""Measures a render of "Lanterns" against the targets of its mix, with exemusic-check.

usage: measure.py BUILD_DIR SONG.wav [--picture OUT.png]
       measure.py --marks        (the section marks, as song.settings and exemusic-check --sections take them)

The score's own structure (sections, chords, kicks, sung lines) comes from compose.py, so
the measures follow the music when it changes; the section report takes its marks from
song.settings, which must agree with compose.py's sections. The lead and the speech are also rendered
alone, each from a score of its channel only: the lead to measure its spectrum, the speech
to find where each line is sung. Prints the section report and one
row per target; exits 1 when a target is missed, 2 when a measure cannot be taken.
"""
import importlib.util
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("compose", os.path.join(HERE, "compose.py"))
compose = importlib.util.module_from_spec(spec)
spec.loader.exec_module(compose)

BAR = 2.4            # seconds at 100 beats per minute
BEAT = BAR / 4
LENGTH = 10391372 / 44100.0
LEAD_CHANNEL = 6
SPEECH_CHANNEL = 8


def at(bar, beat=0.0):
    return bar * BAR + beat * BEAT


def section_marks():
    return ", ".join(f"{at(first):g}:{name}" for first, name in compose.SECTIONS)


def settings_marks():
    """The sections line of song.settings, as written (None without one)."""
    with open(os.path.join(HERE, "song.settings")) as f:
        for line in f:
            name, _, value = line.split("#")[0].partition("=")
            if name.strip() == "sections":
                return value.strip()
    return None


def marks_of(text):
    return [(float(start), name.strip()) for start, name in (m.split(":") for m in text.split(","))]


def run_check(build, wav, queries, extra=()):
    """Runs exemusic-check with the queries; returns (section rows, query values)."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as q:
        for line in queries:
            q.write(line + "\n")
    try:
        r = subprocess.run([os.path.join(build, "exemusic-check"), wav, "--query", q.name, *extra],
                           capture_output=True, text=True)
    finally:
        os.unlink(q.name)
    if r.returncode not in (0, 1):
        sys.exit(f"measure.py: exemusic-check failed:\n{r.stderr}")
    values, rows, in_table = {}, {}, False
    for line in r.stdout.splitlines():
        if line.startswith("= "):
            _, label, value = line.split()
            values[label] = float(value)
        elif line.startswith("section "):
            in_table = True
        elif in_table and line.strip() and not line.startswith(" "):
            f = line.split()
            rows[f[0]] = {"lufs": float(f[2]), "presence": float(f[7]), "corr_low": float(f[10])}
        elif not line.strip():
            in_table = False
    return r.stdout, rows, values


def power_mean(dbs):
    return 10 * math.log10(sum(10 ** (d / 10) for d in dbs) / len(dbs))


def render_alone(build, tmp, channels, name):
    """Renders only the given channels of the score (speech on, no sound bank)."""
    stem = os.path.join(tmp, name + ".mid")
    compose.write_midi(stem, channels)
    image, header, seq, wav = (os.path.join(tmp, n) for n in ("image.bin", "header.txt", name + ".bin", name + ".wav"))
    for cmd in ([os.path.join(build, "exemusic-patch"), "compile", os.path.join(HERE, "song.patch"),
                 "--image", image, "--header", header],
                [os.path.join(build, "exemusic-score"), "import", stem, "-o", seq, "--length", "10391372"]):
        subprocess.run(cmd, check=True, capture_output=True)
    with open(header) as h:
        words = h.read().strip()
    subprocess.run([os.path.join(build, "exemusic-render"), "--image", image, "--sequence", seq, "--header", words,
                    "--sound-bank", "none", "-o", wav], check=True, capture_output=True)
    return wav


def sung_spans(build, tmp):
    """Where each line is sung: the 100 ms windows of the speech alone within 20 dB of the
    line's loudest, from its first to its last."""
    wav = render_alone(build, tmp, {SPEECH_CHANNEL}, "speech")
    q = []
    for bar, _ in compose.LINES:
        for w in range(48):
            t = at(bar) + 0.1 * w
            if t + 0.1 <= LENGTH:
                q.append(f"level w{bar}_{w} 300 4000 {t:.4f} {t + 0.1:.4f}")
    _, _, v = run_check(build, wav, q)
    spans = {}
    for bar, _ in compose.LINES:
        levels = [v[f"w{bar}_{w}"] for w in range(48) if f"w{bar}_{w}" in v]
        loud = [w for w, d in enumerate(levels) if d >= max(levels) - 20]
        spans[bar] = (at(bar) + 0.1 * loud[0], at(bar) + 0.1 * (loud[-1] + 1))
    return spans


def main():
    if sys.argv[1:] == ["--marks"]:
        print(section_marks())
        return 0
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, wav = sys.argv[1], sys.argv[2]
    extra = sys.argv[3:]
    written = settings_marks()
    if written is None or marks_of(written) != marks_of(section_marks()):
        print(f"measure.py: song.settings's sections ({written}) are not compose.py's; write\n"
              f"  sections = {section_marks()}", file=sys.stderr)
        return 2
    results = []  # (target, value text, bar text, ok)

    def target(name, value, bar, ok):
        results.append((name, value, bar, ok))

    tmp_dir = tempfile.TemporaryDirectory()
    tmp = tmp_dir.name
    spans = sung_spans(build, tmp)
    q = []
    # the build: every bar's loudness
    build_bars = [b for b, name in [(b, compose.section_of(b)) for b in range(98)] if name == "build"]
    for b in build_bars:
        q.append(f"lufs build{b} {at(b):.4f} {at(b + 1):.4f}")
    # backbeat: the eighth after each beat at 800 Hz - 4 kHz, chorus and climax
    backbeat = {"chorus": {}, "climax": {}}
    for b in range(98):
        sec = compose.section_of(b)
        if sec in backbeat:
            for beat in range(4):
                label = f"beat{b}_{beat}"
                backbeat[sec][label] = beat % 2
                q.append(f"level {label} 800 4000 {at(b, beat):.4f} {at(b, beat + 0.5):.4f}")
    # the kick: its first 80 ms against the 150 ms before the next beat, 40-70 Hz
    kicks = {}
    for i, (t, chord) in enumerate(compose.kick_hits()):
        if t + BEAT > LENGTH:
            continue
        kicks[i] = chord
        q.append(f"level kon{i} 40 70 {t:.4f} {t + 0.08:.4f}")
        q.append(f"level ktail{i} 40 70 {t + BEAT - 0.15:.4f} {t + BEAT:.4f}")
    # sung lines: while the line is sung against the same time a bar earlier, 300 Hz - 4 kHz
    for bar, key in compose.LINES:
        a, b = spans[bar]
        q.append(f"level line{bar} 300 4000 {a:.4f} {b:.4f}")
        q.append(f"level before{bar} 300 4000 {a - BAR:.4f} {b - BAR:.4f}")
    q.append(f"maxlevel below20 0 20 0 {LENGTH:.4f}")
    for b in range(98):
        q.append(f"corr low{b} 0 150 {at(b):.4f} {min(at(b + 1), LENGTH):.4f}")

    out, rows, v = run_check(build, wav, q, ["--song", HERE, *extra])
    print(out[out.index("\nsection"):out.index("\n=")] if "\nsection" in out else out)

    climax = rows["climax"]
    others = {k: r for k, r in rows.items() if k != "climax"}
    margin = min(climax["lufs"] - r["lufs"] for r in others.values())
    target("climax louder than any section", f"{margin:+.1f} LU", "at least +1 LU", margin >= 1.0)
    bright = min(climax["presence"] - r["presence"] for r in others.values())
    target("climax presence vs any section", f"{bright:+.1f} dB", "at least 0 dB", bright >= 0.0)

    loud = [v[f"build{b}"] for b in build_bars]
    steps = [b - a for a, b in zip(loud, loud[1:])]
    target("build: smallest bar-to-bar rise", f"{min(steps):+.2f} LU", "above 0", min(steps) > 0.0)
    target("build: first to last bar", f"{loud[-1] - loud[0]:+.1f} LU", "at least +4 LU", loud[-1] - loud[0] >= 4.0)

    for sec, beats in backbeat.items():
        strong = power_mean([v[l] for l, off in beats.items() if off == 1])
        weak = power_mean([v[l] for l, off in beats.items() if off == 0])
        target(f"{sec}: beats 2+4 over 1+3", f"{strong - weak:+.1f} dB", "at least +3 dB", strong - weak >= 3.0)

    by_chord = {}
    for i, chord in kicks.items():
        by_chord.setdefault(chord, ([], []))
        by_chord[chord][0].append(v[f"kon{i}"])
        by_chord[chord][1].append(v[f"ktail{i}"])
    worst = min((power_mean(on) - power_mean(tail), chord) for chord, (on, tail) in by_chord.items())
    text = " ".join(f"{c} {power_mean(on) - power_mean(tail):.1f}" for c, (on, tail) in sorted(by_chord.items()))
    target("kick onset over tail 40-70Hz", f"{worst[0]:.1f} dB ({worst[1]})", "at least 12 dB", worst[0] >= 12.0)
    print(f"  kick contrast per chord: {text}")

    lifts = [(v[f"line{bar}"] - v[f"before{bar}"], bar) for bar, _ in compose.LINES]
    target("sung line over the bar before", f"{min(lifts)[0]:+.1f} dB (bar {min(lifts)[1] + 1})", "at least +3 dB",
           min(lifts)[0] >= 3.0)
    print("  per line (bar: dB over s): " + " ".join(f"{bar + 1}:{d:+.1f}/{spans[bar][1] - spans[bar][0]:.1f}"
                                                      for d, bar in sorted(lifts, key=lambda x: x[1])))

    target("highest level below 20 Hz", f"{v['below20']:.1f} dB", "at most -50 dB", v["below20"] <= -50.0)
    low = min((v[f"low{b}"], b) for b in range(98))
    target("lowest correlation < 150 Hz", f"{low[0]:+.2f} (bar {low[1] + 1})", "at least +0.90", low[0] >= 0.9)

    lead = render_alone(build, tmp, {LEAD_CHANNEL}, "lead")
    centres = [500 * 2 ** (k / 3) for k in range(10)]
    _, _, lv = run_check(build, lead, [f"level third{k} {c / 2 ** (1 / 6):.1f} {c * 2 ** (1 / 6):.1f} 0 {LENGTH:.4f}"
                                       for k, c in enumerate(centres)])
    tmp_dir.cleanup()
    xs = [math.log2(c / 500) for c in centres]
    ys = [lv[f"third{k}"] for k in range(10)]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    target("lead's tilt 500 Hz - 4 kHz", f"{slope:+.1f} dB/oct", "at most -3 dB/oct", slope <= -3.0)
    print("  lead third octaves: " + " ".join(f"{c:.0f}:{y:.1f}" for c, y in zip(centres, ys)))

    print(f"\n{'target':34} {'value':22} {'bar':18}")
    for name, value, bar, ok in results:
        print(f"{name:34} {value:22} {bar:18} {'ok' if ok else 'MISSED'}")
    return 0 if all(r[3] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
