#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs a command and writes its user and system CPU seconds and peak RSS
(KiB) as `/usr/bin/time -f "%U %S %M"` does, but to the microsecond where
time rounds to 10 ms: a query takes a few milliseconds.

usage: cpu_time.py -o FILE COMMAND [ARG ...]   (exits with the command's code)"""
import os
import sys

if len(sys.argv) < 4 or sys.argv[1] != "-o":
    sys.exit(__doc__)
out, command = sys.argv[2], sys.argv[3:]
pid = os.fork()
if pid == 0:
    try:
        os.execvp(command[0], command)
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(out, "w") as f:
    f.write(f"{usage.ru_utime:.6f} {usage.ru_stime:.6f} {usage.ru_maxrss}\n")
sys.exit(os.waitstatus_to_exitcode(status) if os.waitstatus_to_exitcode(status) >= 0 else 1)
