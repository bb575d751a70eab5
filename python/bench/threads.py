#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Shows that fingerprinting and matching release the GIL: the same work on
two threads at once against one thread alone. On two free cores the ratio
is near 1; if the GIL were held it would be near 2.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/threads.py
"""

import threading
import time

import vesk_audio

REFS = 100
QUERIES = 20


def main():
    refs = [vesk_audio.voices(k, 30 * vesk_audio.SAMPLE_RATE) for k in range(REFS)]
    queries = [r[10 * vesk_audio.HOP : 10 * vesk_audio.HOP + 10 * vesk_audio.SAMPLE_RATE] for r in refs[:QUERIES]]
    with vesk_audio.Index() as index:
        for r in refs:
            index.add(r)

        def work():
            for q in queries:
                vesk_audio.signature(q)
                index.match(q)

        work()  # warm caches
        best_one, best_two, cpu_one, cpu_two = float("inf"), float("inf"), 0.0, 0.0
        for _ in range(3):
            t, c = time.perf_counter(), time.process_time()
            work()
            wall = time.perf_counter() - t
            if wall < best_one:
                best_one, cpu_one = wall, time.process_time() - c
            threads = [threading.Thread(target=work) for _ in range(2)]
            t, c = time.perf_counter(), time.process_time()
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            wall = time.perf_counter() - t
            if wall < best_two:
                best_two, cpu_two = wall, time.process_time() - c
    print(f"one thread, {QUERIES} signatures + matches against {REFS} x 30 s: {best_one:.3f} s (CPU {cpu_one:.3f} s)")
    print(f"two threads, each the same work at once:                  {best_two:.3f} s (CPU {cpu_two:.3f} s)")
    print(f"ratio two/one: {best_two / best_one:.2f} (1.0 = fully parallel, 2.0 = serialised)")
    # Held GIL: at most one core's worth of CPU time per second of wall time.
    print(f"CPU time / wall time with two threads: {cpu_two / best_two:.2f} (at most 1.0 if the GIL were held)")


if __name__ == "__main__":
    main()
