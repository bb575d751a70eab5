#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The load on a running `vesk serve`: CLIENTS threads POST /identify in a
loop for SECONDS (each at most MAX requests), while one writer adds the
files of ADD_DIR (through POST /references?path=, so the service needs
--allow-path ADD_DIR and the token) one after another. Prints one Markdown
table row set: requests, throughput, p50/p99 latency, errors, writes, and
the server's peak resident memory (VmHWM of PID).

usage: serve_load.py PORT PID TOKEN SECONDS CLIENTS MAX ADD_DIR QUERY..."""
import http.client
import json
import os
import sys
import threading
import time


def main():
    port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    seconds, clients, most = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    add_dir, names = sys.argv[7], sys.argv[8:]
    queries = [open(q, "rb").read() for q in names]
    latencies, errors, lock = [], [], threading.Lock()
    end = time.monotonic() + seconds

    def client(k):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine = []
        for i in range(most):
            if time.monotonic() >= end:
                break
            body = queries[(k + i) % len(queries)]
            which = names[(k + i) % len(queries)]
            t = time.monotonic()
            try:
                conn.request("POST", "/identify", body=body)
                r = conn.getresponse()
                doc = json.loads(r.read())
                if r.status != 200 or doc["queries"][0]["status"] != "match":
                    with lock:
                        errors.append((r.status, which, round(time.monotonic() - start, 2), str(doc)[:200]))
            except Exception as e:  # noqa: BLE001: every failure is counted
                with lock:
                    errors.append(("exception", repr(e)))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            mine.append(time.monotonic() - t)
        conn.close()
        with lock:
            latencies.extend(mine)

    writes = []

    def writer():
        for name in sorted(os.listdir(add_dir)):
            if time.monotonic() >= end:
                break
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            t = time.monotonic()
            conn.request("POST", "/references?path=" + os.path.join(add_dir, name),
                         headers={"Authorization": "Bearer " + token})
            r = conn.getresponse()
            r.read()
            conn.close()
            if r.status != 201:
                errors.append(("write", r.status))
            writes.append(time.monotonic() - t)

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    with open(f"/proc/{pid}/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000

    print("| clients | seconds | identify requests | throughput | p50 | p99 | errors | references added | "
          "peak RSS of the server |")
    print("|---|---|---|---|---|---|---|---|---|")
    print(f"| {clients} | {elapsed:.1f} | {len(latencies)} | {len(latencies) / elapsed:.1f}/s | {pct(0.5):.0f} ms | "
          f"{pct(0.99):.0f} ms | {len(errors)} | {len(writes)} | {hwm / 1024:.0f} MiB |")
    for e in errors[:10]:
        print("error:", e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
