#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Prints bench/run.sh's table from one run's results, and writes the data
of the match-time plot.

Usage: report.py RESULTS_DIR
RESULTS_DIR holds signature.json and match.json (Google Benchmark), and
time.vesk.N / time.fpcalc.N (GNU time -v) for the runs of each tool.
"""
import json
import re
import statistics
import sys
from pathlib import Path

AUDIO_SECONDS = 10  # the argument of the older signature benchmarks


def benchmarks(path):
    runs = json.loads(Path(path).read_text())["benchmarks"]
    return {b["name"]: b for b in runs if b.get("run_type", "iteration") == "iteration"}


def cpu_ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["cpu_time"] * scale


def gnu_time(path):
    text = Path(path).read_text()

    def field(label):
        return re.search(re.escape(label) + r":\s*([0-9.:]+)", text).group(1)

    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    return cpu, float(field("System time (seconds)")), int(field("Maximum resident set size (kbytes)")) / 1024


def tool_runs(results, tool):
    runs = [gnu_time(p) for p in sorted(results.glob(f"time.{tool}.*"))]
    return (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
            statistics.median(r[2] for r in runs), len(runs))


def fmt_ms(ms):
    return f"{ms:.3g} ms" if ms < 1000 else f"{ms / 1000:.3g} s"


def main():
    results = Path(sys.argv[1])
    sig = benchmarks(results / "signature.json")
    match = benchmarks(results / "match.json")
    rows = []

    plain = next((b for name, b in sig.items() if name.split("/")[0] == "BM_SignaturePlain"), None)
    # Per-kernel benchmarks carry their own multiple of real time; the older
    # single one runs AUDIO_SECONDS of audio.
    kernels = [(name.split("/")[1], b) for name, b in sig.items() if name.startswith("signature/")]
    if not kernels and f"BM_SignatureLibrary/{AUDIO_SECONDS}" in sig:
        kernels = [("library", sig[f"BM_SignatureLibrary/{AUDIO_SECONDS}"])]
    for kernel, b in kernels:
        fast = cpu_ms(b)
        realtime = b.get("x_realtime", AUDIO_SECONDS * 1000 / fast)
        seconds = realtime * fast / 1000
        compared = f"plain: {fmt_ms(cpu_ms(plain))}" if plain else ""
        ratio = f"{cpu_ms(plain) / fast:.1f}x faster" if plain else ""
        rows.append(("B1", f"signature of {seconds:.0f} s mono, in process, kernel {kernel}",
                     f"{fmt_ms(fast)} ({realtime:,.0f}x real time)", compared, ratio,
                     ">= 5,000x real time" if kernel in ("Auto", "library") else ""))

    v_cpu, v_sys, v_rss, n = tool_runs(results, "vesk")
    f_cpu, f_sys, f_rss, _ = tool_runs(results, "fpcalc")
    rows.append(("B2", f"3-min 16-bit stereo WAV, CPU (median of {n})", f"{v_cpu:.3f} s ({v_sys:.3f} s kernel)",
                 f"fpcalc: {f_cpu:.3f} s ({f_sys:.3f} s kernel)", f"{v_cpu / f_cpu:.2f} of fpcalc", "<= 0.5 of fpcalc"))
    rows.append(("B2", "same, peak memory", f"{v_rss:.1f} MiB", f"fpcalc: {f_rss:.1f} MiB",
                 f"{v_rss / f_rss:.2f} of fpcalc", "<= 1 of fpcalc"))

    plot = []
    for refs in (10, 100, 1000, 10000):
        b = match.get(f"BM_MatchIndex/{refs}")
        if not b:
            continue
        t = cpu_ms(b)
        rebuild = match.get(f"BM_MatchRebuild/{refs}")
        plain = match.get(f"BM_MatchPlain/{refs}")
        others = []
        if rebuild:
            others.append(f"rebuilt table: {fmt_ms(cpu_ms(rebuild))}")
        others.append(f"plain map: {fmt_ms(cpu_ms(plain))}" if plain else "plain map: not run")
        ratio = f"{cpu_ms(plain) / t:,.0f}x faster than plain" if plain else (
            f"{cpu_ms(rebuild) / t:.1f}x faster than rebuilt" if rebuild else "")
        rows.append(("B3", f"match 10 s query, {refs:,} refs of 60 s ({b['votes'] / 1e6:.3g} M votes)",
                     f"{fmt_ms(t)} ({b['votes/s'] / 1e9:.2f} G votes/s)", "; ".join(others), ratio,
                     "<= 10 ms at 1,000, linear" if refs == 1000 else ""))
        plot.append((refs, t, cpu_ms(rebuild) if rebuild else None, cpu_ms(plain) if plain else None))

    largest = max((r for r in (10, 100, 1000, 10000) if f"BM_MatchIndex/{r}" in match), default=None)
    if largest:
        b = match[f"BM_MatchIndex/{largest}"]
        rows.append(("B4", f"index memory per reference peak, {largest:,} refs ({b['peaks'] / 1e6:.3g} M peaks)",
                     f"{b['bytes/peak']:.2f} bytes", "signatures kept as peaks: 8 bytes", "",
                     "<= 5 bytes + fixed part"))
    append = match.get("BM_Append")
    if append:
        rows.append(("", "filing one 60 s reference's signature", f"{1e6 / append['items_per_second']:.1f} us",
                     "", "", ""))

    print("| target | what | vesk | compared with | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")

    with open(results / "match.dat", "w") as f:
        f.write("# references  handle_ms  rebuilt_ms  plain_ms\n")
        for refs, t, rebuild, plain in plot:
            f.write(f"{refs} {t} {rebuild if rebuild else 'NaN'} {plain if plain else 'NaN'}\n")


if __name__ == "__main__":
    main()
