#!/usr/bin/env python3
"""Draws the scaling figure of bench/run as an SVG, with the standard library.

    plot.py DATA.tsv OUT.svg

DATA.tsv is what molvane-bench writes for --scaling-data: a header line, then
one line per series and size (series, bytes, median_s, min_s, max_s, cpu_s,
runs). The upper panel shows time per call against size, both axes
logarithmic, each median joined by a line and its runs' range as a bar; the
lower panel shows each series' median over curl's at the same size.
"""
import csv
import math
import sys
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 760, 620
LEFT, RIGHT = 80, 24
TOP, MIDDLE, BOTTOM = 56, 420, 560  # upper panel TOP..MIDDLE, lower MIDDLE+40..BOTTOM
RATIO_TOP = MIDDLE + 40
COLOURS = {"molvane command": "#c0392b", "curl command": "#2c3e50", "DownloadFile in-process": "#2980b9"}
BASELINE = "curl command"


def size_text(n):
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if n >= unit and n % unit == 0:
            return f"{n // unit} {name}"
    return f"{n} B"


def time_text(s):
    if s >= 1:
        return f"{s:g} s"
    if s >= 1e-3:
        return f"{s * 1e3:g} ms"
    return f"{s * 1e6:g} µs"


def read(path):
    series = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            series.setdefault(row["series"], []).append(
                (int(row["bytes"]), float(row["median_s"]), float(row["min_s"]), float(row["max_s"])))
    for points in series.values():
        points.sort()
    return series


def main(data, out):
    series = read(data)
    if not series:
        sys.exit("plot.py: no data in " + data)
    sizes = sorted({p[0] for pts in series.values() for p in pts})
    times = [t for pts in series.values() for p in pts for t in p[1:]]
    x_lo, x_hi = math.log2(sizes[0]), math.log2(sizes[-1])
    if x_hi == x_lo:
        x_hi += 1
    y_lo = math.floor(math.log10(min(times)))
    y_hi = math.ceil(math.log10(max(times)))
    if y_hi == y_lo:
        y_hi += 1

    def x(n):
        return LEFT + (math.log2(n) - x_lo) / (x_hi - x_lo) * (WIDTH - LEFT - RIGHT)

    def y(s):
        return MIDDLE - (math.log10(s) - y_lo) / (y_hi - y_lo) * (MIDDLE - TOP)

    base = {p[0]: p[1] for p in series.get(BASELINE, [])}
    ratios = {name: [(n, med / base[n]) for n, med, _, _ in pts if base.get(n)]
              for name, pts in series.items() if name != BASELINE}
    r_hi = max([1.5] + [r for pts in ratios.values() for _, r in pts])
    r_hi = math.ceil(r_hi * 2) / 2

    def yr(r):
        return BOTTOM - r / r_hi * (BOTTOM - RATIO_TOP)

    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{WIDTH / 2}" y="24" text-anchor="middle" font-size="15">'
           'DownloadFile: time per call against size (loopback nginx, to a file)</text>']
    # Upper panel: grid, ticks, labels.
    for d in range(y_lo, y_hi + 1):
        yy = y(10 ** d)
        svg.append(f'<line x1="{LEFT}" y1="{yy:.1f}" x2="{WIDTH - RIGHT}" y2="{yy:.1f}" stroke="#ddd"/>')
        svg.append(f'<text x="{LEFT - 6}" y="{yy + 4:.1f}" text-anchor="end">{escape(time_text(10 ** d))}</text>')
    for n in sizes:
        xx = x(n)
        for top, bottom in ((TOP, MIDDLE), (RATIO_TOP, BOTTOM)):
            svg.append(f'<line x1="{xx:.1f}" y1="{top}" x2="{xx:.1f}" y2="{bottom}" stroke="#eee"/>')
        svg.append(f'<text x="{xx:.1f}" y="{BOTTOM + 18}" text-anchor="middle">{escape(size_text(n))}</text>')
    svg.append(f'<rect x="{LEFT}" y="{TOP}" width="{WIDTH - LEFT - RIGHT}" height="{MIDDLE - TOP}" '
               'fill="none" stroke="#888"/>')
    svg.append(f'<text transform="translate(18 {(TOP + MIDDLE) / 2}) rotate(-90)" text-anchor="middle">'
               'time per call (median; bar: min–max)</text>')
    for name, pts in series.items():
        colour = COLOURS.get(name, "#7f8c8d")
        path = " ".join(f"{'M' if i == 0 else 'L'}{x(n):.1f},{y(med):.1f}" for i, (n, med, _, _) in enumerate(pts))
        svg.append(f'<path d="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for n, med, lo, hi in pts:
            svg.append(f'<line x1="{x(n):.1f}" y1="{y(lo):.1f}" x2="{x(n):.1f}" y2="{y(hi):.1f}" '
                       f'stroke="{colour}" stroke-width="5" stroke-opacity="0.35"/>')
            svg.append(f'<circle cx="{x(n):.1f}" cy="{y(med):.1f}" r="3.5" fill="{colour}">'
                       f'<title>{escape(name)}, {escape(size_text(n))}: {escape(time_text(med))}</title></circle>')
    # Legend.
    for i, name in enumerate(series):
        colour = COLOURS.get(name, "#7f8c8d")
        ly = TOP + 16 + i * 18
        svg.append(f'<line x1="{LEFT + 12}" y1="{ly}" x2="{LEFT + 36}" y2="{ly}" stroke="{colour}" stroke-width="2"/>')
        svg.append(f'<text x="{LEFT + 42}" y="{ly + 4}">{escape(name)}</text>')
    # Lower panel: ratio to curl.
    svg.append(f'<rect x="{LEFT}" y="{RATIO_TOP}" width="{WIDTH - LEFT - RIGHT}" height="{BOTTOM - RATIO_TOP}" '
               'fill="none" stroke="#888"/>')
    r = 0.0
    while r <= r_hi + 1e-9:
        svg.append(f'<text x="{LEFT - 6}" y="{yr(r) + 4:.1f}" text-anchor="end">{r:g}</text>')
        stroke = "#555" if abs(r - 1) < 1e-9 else "#ddd"
        svg.append(f'<line x1="{LEFT}" y1="{yr(r):.1f}" x2="{WIDTH - RIGHT}" y2="{yr(r):.1f}" stroke="{stroke}"/>')
        r += 0.5
    svg.append(f'<text transform="translate(18 {(RATIO_TOP + BOTTOM) / 2}) rotate(-90)" text-anchor="middle">'
               'over curl</text>')
    for name, pts in ratios.items():
        if not pts:
            continue
        colour = COLOURS.get(name, "#7f8c8d")
        path = " ".join(f"{'M' if i == 0 else 'L'}{x(n):.1f},{yr(v):.1f}" for i, (n, v) in enumerate(pts))
        svg.append(f'<path d="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for n, v in pts:
            svg.append(f'<circle cx="{x(n):.1f}" cy="{yr(v):.1f}" r="3" fill="{colour}">'
                       f'<title>{escape(name)}, {escape(size_text(n))}: {v:.2f} × curl</title></circle>')
    svg.append(f'<text x="{WIDTH / 2}" y="{HEIGHT - 12}" text-anchor="middle">size of the download</text>')
    svg.append("</svg>")
    with open(out, "w") as f:
        f.write("\n".join(svg) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py DATA.tsv OUT.svg")
    main(sys.argv[1], sys.argv[2])
