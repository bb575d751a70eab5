# SPDX-License-Identifier: MIT
"""The quality table and the threshold curve from quality_bench's results."""
import argparse
import collections
import os
import subprocess
import tempfile

LENGTHS = (10, 5, 3)


def load(path):
    rows = []
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(head, line.rstrip("\n").split("\t")))
            r["seconds"] = int(r["seconds"])
            r["confidence"] = float(r["confidence"])
            for k in ("truth_start", "top_start", "answer_start"):
                r[k] = float(r[k])
            rows.append(r)
    return rows


def right(r):
    return r["answer"] == r["truth"] and abs(r["answer_start"] - r["truth_start"]) <= 0.1


def pct(n, d):
    return f"{100.0 * n / d:5.1f}%" if d else "    -"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--threshold", type=float, required=True)
    ap.add_argument("--plot")
    a = ap.parse_args()
    rows = load(a.results)
    t = a.threshold
    inside = [r for r in rows if r["kind"] == "in"]
    outside = [r for r in rows if r["kind"] == "out"]
    conds = list(dict.fromkeys(r["condition"] for r in inside))
    print(f"threshold {t}: accepted with the right reference and a start within 0.1 s")
    print(f"| condition | {' | '.join(f'{s} s' for s in LENGTHS)} | top row right (10 s) |")
    print("|---|" + "---|" * (len(LENGTHS) + 1))
    for c in conds:
        cells = []
        for s in LENGTHS:
            g = [r for r in inside if r["condition"] == c and r["seconds"] == s]
            cells.append(f"{sum(right(r) and r['confidence'] >= t for r in g)}/{len(g)} {pct(sum(right(r) and r['confidence'] >= t for r in g), len(g))}")
        g10 = [r for r in inside if r["condition"] == c and r["seconds"] == 10]
        top = sum(r["top"] == r["truth"] for r in g10)
        print(f"| {c} | {' | '.join(cells)} | {top}/{len(g10)} |")
    acc = [r for r in inside if r["confidence"] >= t and r["answer"] == r["truth"]]
    starts = sum(abs(r["answer_start"] - r["truth_start"]) <= 0.1 for r in acc)
    lib_starts = sum(abs(r["top_start"] - r["truth_start"]) <= 0.1 for r in acc if r["top"] == r["truth"])
    lib_n = sum(r["top"] == r["truth"] for r in acc)
    wrong = [r for r in inside if r["confidence"] >= t and r["answer"] != r["truth"]]
    print(f"\nstart within 0.1 s: {starts}/{len(acc)} {pct(starts, len(acc))} of accepted right references "
          f"(the library's best offset: {lib_starts}/{lib_n})")
    print(f"in-library queries accepted with a wrong reference: {len(wrong)}/{len(inside)}")
    for r in wrong[:10]:
        print(f"  {r['condition']} {r['seconds']} s {r['truth']} -> {r['answer']} ({r['confidence']:.2f})")
    print(f"\nout-of-library queries accepted (false accepts), threshold {t}:")
    kinds = collections.OrderedDict()
    for r in outside:
        kinds.setdefault(r["condition"], []).append(r)
    total = 0
    for k, g in kinds.items():
        fa = [r for r in g if r["confidence"] >= t]
        total += len(fa)
        worst = max(r["confidence"] for r in g)
        print(f"  {k:14s} {len(fa):4d}/{len(g):4d}   highest confidence {worst:.2f}")
    print(f"  {'all':14s} {total:4d}/{len(outside):4d}")
    conf = sorted((r["confidence"] for r in outside), reverse=True)
    print("  highest out-of-library confidences: " + " ".join(f"{c:.2f}" for c in conf[:10]))

    if a.plot:
        grid = [x / 4 for x in range(0, 81)]
        with tempfile.TemporaryDirectory() as d:
            for s in LENGTHS:
                with open(os.path.join(d, f"{s}.dat"), "w") as f:
                    g = [r for r in inside if r["seconds"] == s]
                    for th in grid:
                        ar = sum(right(r) and r["confidence"] >= th for r in g)
                        fa = sum(r["confidence"] >= th for r in outside)
                        f.write(f"{th} {fa} {100.0 * ar / max(1, len(g))}\n")
            script = f"""
set terminal pngcairo size 900,560 noenhanced
set output '{a.plot}'
set title 'Accepted with the right start, against false accepts, as the threshold moves'
set xlabel 'false accepts out of {len(outside)} out-of-library queries'
set ylabel 'in-library queries accepted right (all conditions, %)'
set logscale x
set xrange [0.8:{max(2, len(outside))}]
set grid
set key bottom right
set arrow from graph 0, first 0 to graph 1, first 0 nohead
""" + "plot " + ", ".join(
                f"'{d}/{s}.dat' using ($2+1):3 with linespoints title '{s} s queries'" for s in LENGTHS
            ) + "\n"
            subprocess.run(["gnuplot"], input=script, text=True, check=True)
        print(f"\ndrew {a.plot} (x is false accepts + 1, so zero shows on the log scale)")


if __name__ == "__main__":
    main()
