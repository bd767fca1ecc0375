#!/usr/bin/env python3
"""Draws a terminal screen as a PNG: the text of `tmux capture-pane -e -p` (with its
colour and attribute codes) becomes a Graphviz table in a monospace font, rendered by dot.
usage: screen_png.py CAPTURE.txt OUT.png"""
import html
import re
import subprocess
import sys

BG, FG, DIM, BOLD_FG, RED = "#1d1f21", "#c5c8c6", "#707880", "#ffffff", "#cc6666"
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def runs(line):
    """Yields (text, style) pieces of a line; style = (bold, dim, reverse, red)."""
    style = [False, False, False, False]
    at = 0
    for m in SGR.finditer(line):
        if m.start() > at:
            yield line[at:m.start()], tuple(style)
        for code in (m.group(1) or "0").split(";"):
            code = int(code or 0)
            if code == 0:
                style = [False, False, False, False]
            elif code == 1:
                style[0] = True
            elif code == 2:
                style[1] = True
            elif code == 7:
                style[2] = True
            elif code == 22:
                style[0] = style[1] = False
            elif code == 27:
                style[2] = False
            elif code == 31:
                style[3] = True
            elif code == 39:
                style[3] = False
        at = m.end()
    if at < len(line):
        yield line[at:], tuple(style)


def cell(text, style):
    bold, dim, reverse, red = style
    colour = RED if red else DIM if dim else BOLD_FG if bold else FG
    body = html.escape(text).replace(" ", "&#160;")
    if bold:
        body = "<B>" + body + "</B>"
    bg = ' BGCOLOR="%s"' % (FG if reverse else BG)
    if reverse:
        colour = BG
    return '<TD%s><FONT COLOR="%s">%s</FONT></TD>' % (bg, colour, body)


def main():
    lines = open(sys.argv[1], encoding="utf-8").read().rstrip("\n").split("\n")
    width = max(len(SGR.sub("", l)) for l in lines)
    rows = []
    for line in lines:
        pieces = [cell(t, s) for t, s in runs(line) if t] or [cell(" ", (False,) * 4)]
        pad = width - len(SGR.sub("", line))
        if pad > 0:
            pieces.append(cell(" " * pad, (False,) * 4))
        rows.append('<TR><TD BGCOLOR="%s"><TABLE BORDER="0" CELLSPACING="0" CELLPADDING="0"><TR>%s</TR></TABLE></TD></TR>'
                    % (BG, "".join(pieces)))
    dot = ('digraph screen { bgcolor="%s"; pad=0.25; node [shape=plaintext, fontname="DejaVu Sans Mono", fontsize=13];\n'
           's [label=<<TABLE BORDER="0" CELLSPACING="0" CELLPADDING="1" BGCOLOR="%s">%s</TABLE>>]; }\n'
           % (BG, BG, "".join(rows)))
    subprocess.run(["dot", "-Tpng", "-Gdpi=96", "-o", sys.argv[2]], input=dot.encode(), check=True)


if __name__ == "__main__":
    main()
