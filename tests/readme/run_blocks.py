#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every fenced code block of README.md as a user would copy it.

Each block runs in a fresh copy of a folder that holds the files the examples
name: `song.wav` (30 s of real stereo music, 16-bit, 44.1 kHz), `song.ogg`
(the same music as Ogg Vorbis), `query.wav` (5 s cut from the song, 20 s in,
stereo), `refs.db` (a library made by `vesk library add refs.db song.wav`),
with `vesk` on PATH. C and C++ blocks are compiled against the build's
library and run; Java blocks (a class with `main`) run with the source
launcher, the jar and the JDBC driver for SQLite on the class path; Python
blocks run with the build's package; `sh` blocks run under `bash -e`; `json`
blocks (sample output) must parse.

A block that cannot run here is marked on the line right before its fence:
  <!-- not run: WHY -->       never run (WHY says why: a system install, a cluster)
  <!-- needs: vesk serve -->  run with `vesk serve --library refs.db` listening;
                              the block's 127.0.0.1:8080 is replaced by its address
A block in any other language, or without one, fails the test unless marked.
A failing block fails the test, naming its line in README.md.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

MUSIC = "/usr/share/games/etr/music/start1-jt.ogg"  # Debian's extremetuxracer-data
FENCE = re.compile(r"^```\s*([A-Za-z0-9+#-]*)\s*$")
MARK = re.compile(r"^<!--\s*(not run|needs):\s*(.*?)\s*-->\s*$")
LANGS = {"c": "c", "cpp": "cpp", "c++": "cpp", "python": "python", "py": "python", "java": "java", "sh": "sh",
         "bash": "sh", "shell": "sh", "json": "json"}


def blocks(readme):
    """(line, language, marker, text) of every fenced block; line is the fence's, 1-based."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    out, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, lang = i, m.group(1).lower()
        mark = None
        if start > 0 and MARK.match(lines[start - 1].strip()):
            mm = MARK.match(lines[start - 1].strip())
            mark = (mm.group(1), mm.group(2))
        j = i + 1
        while j < len(lines) and lines[j].strip() != "```":
            j += 1
        if j == len(lines):
            sys.exit("README.md:%d: a code block that is never closed" % (start + 1))
        out.append((start + 1, lang, mark, "\n".join(lines[i + 1:j]) + "\n"))
        i = j + 1
    return out


def fail(line, why, output=""):
    sys.exit("README.md:%d: the block fails: %s\n%s" % (line, why, output[-4000:]))


def run(cmd, line, cwd, env=None, timeout=120, stdin=None):
    try:
        r = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout, stdin=stdin)
    except subprocess.TimeoutExpired:
        fail(line, "%s ran over %d s" % (cmd[0], timeout))
    if r.returncode != 0:
        fail(line, "%s exited %d" % (os.path.basename(cmd[0]), r.returncode), r.stdout + r.stderr)
    return r


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    for opt in ("readme", "vesk", "ffmpeg", "include", "library", "cc", "cxx"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--java", default="")
    ap.add_argument("--classpath", default="")
    ap.add_argument("--python", default="")
    ap.add_argument("--pythonpath", default="")
    o = ap.parse_args()

    found = blocks(o.readme)
    scratch_root = tempfile.mkdtemp(prefix="vesk_readme_")
    work = os.path.join(scratch_root, "fixtures")
    os.mkdir(work)
    serve = None
    try:
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(o.vesk)) + os.pathsep + env.get("PATH", "")
        env.pop("VESK_LIBRARY", None)
        env["XDG_DATA_HOME"] = os.path.join(scratch_root, "data")  # no default library of the user's
        ff = [o.ffmpeg, "-v", "error", "-y"]
        subprocess.run(ff + ["-ss", "10", "-t", "30", "-i", MUSIC, "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le",
                             "song.wav"], cwd=work, check=True)
        subprocess.run(ff + ["-i", "song.wav", "-c:a", "libvorbis", "song.ogg"], cwd=work, check=True)
        subprocess.run(ff + ["-ss", "20", "-t", "5", "-i", "song.wav", "-c:a", "pcm_s16le", "query.wav"], cwd=work,
                       check=True)
        subprocess.run([o.vesk, "library", "add", "refs.db", "song.wav"], cwd=work, check=True, env=env,
                       capture_output=True)

        for line, lang, mark, text in found:
            if mark and mark[0] == "not run":
                if not mark[1]:
                    fail(line, "its <!-- not run: --> marker gives no reason")
                continue
            kind = LANGS.get(lang)
            if kind is None:
                fail(line, "a block in %s, which this test does not run; mark it <!-- not run: why -->"
                     % (repr(lang) if lang else "no language"))
            if mark and mark[0] == "needs":
                if mark[1] != "vesk serve":
                    fail(line, "unknown marker <!-- needs: %s -->" % mark[1])
                if serve is None:
                    port = free_port()
                    serve = subprocess.Popen([o.vesk, "serve", "--library", "refs.db", "--listen",
                                              "127.0.0.1:%d" % port], cwd=work, env=env,
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    for _ in range(100):
                        if serve.poll() is not None:
                            fail(line, "vesk serve did not start", serve.stdout.read())
                        try:
                            urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1)
                            break
                        except OSError:
                            time.sleep(0.1)
                text = text.replace("127.0.0.1:8080", "127.0.0.1:%d" % port).replace(
                    "localhost:8080", "127.0.0.1:%d" % port)
            # Each block starts from the fixtures alone, in a folder of its own.
            here = os.path.join(scratch_root, "block_%d" % line)
            shutil.copytree(work, here, symlinks=True)
            try:
                out = run_block(o, env, here, line, kind, text)
                print("README.md:%d: the %s block ran%s" % (line, lang, ":\n" + out if out.strip() else ""))
            finally:
                shutil.rmtree(here, ignore_errors=True)
        print("ran the code blocks of %s" % o.readme)
    finally:
        if serve is not None:
            serve.terminate()
            serve.wait(timeout=30)
        shutil.rmtree(scratch_root, ignore_errors=True)


def run_block(o, env, work, line, kind, text):
    scratch = os.path.join(work, ".block")
    os.mkdir(scratch)
    if kind in ("c", "cpp"):
        src = os.path.join(scratch, "block." + kind)
        exe = os.path.join(scratch, "block")
        open(src, "w").write(text)
        compiler = [o.cc, "-std=c99"] if kind == "c" else [o.cxx, "-std=c++17"]
        run(compiler + ["-Wall", "-Werror", "-I", o.include, src, "-o", exe, o.library,
                        "-Wl,-rpath," + os.path.dirname(o.library)], line, work)
        return run([exe], line, work).stdout
    elif kind == "java":
        if not o.java:
            fail(line, "the Java binding is not built (VESK_AUDIO_BUILD_JAVA)")
        m = re.search(r"\bclass\s+(\w+)", text)
        if not m:
            fail(line, "a Java block must be a whole program: a class with main")
        src = os.path.join(scratch, m.group(1) + ".java")
        open(src, "w").write(text)
        return run(o.java.split(";") + ["-Dbrel.vesk.audio.library=" + o.library, "-cp", o.classpath, src], line,
                   work, env).stdout
    elif kind == "python":
        if not o.python:
            fail(line, "the Python package is not built (VESK_AUDIO_BUILD_PYTHON)")
        penv = dict(env, PYTHONPATH=o.pythonpath, PYTHONDONTWRITEBYTECODE="1")
        return run([o.python, "-c", text], line, work, penv).stdout
    elif kind == "json":
        try:
            json.loads(text)
        except ValueError as e:
            fail(line, "not JSON: %s" % e)
        return ""
    try:
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=work, env=env, capture_output=True,
                           text=True, timeout=120, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        fail(line, "bash ran over 120 s")
    if r.returncode != 0:
        hint = " (a block that needs the HTTP service is marked <!-- needs: vesk serve -->)" if ":8080" in text else ""
        fail(line, "bash exited %d%s" % (r.returncode, hint), r.stdout + r.stderr)
    return r.stdout


if __name__ == "__main__":
    main()
