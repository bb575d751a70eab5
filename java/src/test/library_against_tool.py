#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ReferenceLibrary against the tool: one library made by `vesk library add`
from real stereo music (Ogg, and a FLAC copy that joins its recording's
group), WAV queries cut from it, and the answers of Java and of
`vesk identify --json` compared field by field; then the libraries and files
Java must refuse, each by its reason."""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

MUSIC = "/usr/share/games/etr/music"  # Debian's extremetuxracer-data


JAVA_ENV = {}  # the sanitizer runtime for the JVM only, not for ffmpeg or the tool


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


def run_java(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=dict(os.environ, **JAVA_ENV))
    # CTest fails the test on the JVM's JNI warnings: they must reach its log.
    sys.stderr.write(r.stderr)
    return r


def check(cond, what):
    if not cond:
        sys.exit("FAIL: " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vesk", required=True)
    ap.add_argument("--ffmpeg", required=True)
    ap.add_argument("--java", required=True, help="the java command, ';'-separated")
    ap.add_argument("--classpath", required=True)
    ap.add_argument("--java-env", default="", help="NAME=VALUE;... for the JVM")
    o = ap.parse_args()
    JAVA_ENV.update(kv.split("=", 1) for kv in o.java_env.split(";") if kv)
    java = o.java.split(";") + ["-cp", o.classpath, "brel.vesk.audio.IdentifyJson"]
    work = tempfile.mkdtemp(prefix="vesk_java_lib_")
    try:
        os.chdir(work)

        def ff(*args):
            r = run([o.ffmpeg, "-v", "error", "-y", *args])
            check(r.returncode == 0, "ffmpeg %s: %s" % (args, r.stderr))

        # The first minute of each track at most, as Ogg still (the stream copied).
        refs = ["freezingpoint.ogg", "start1-jt.ogg", "race1-jt.ogg"]
        for r in refs:
            ff("-t", "50", "-i", os.path.join(MUSIC, r), "-c", "copy", r)
        ff("-i", "freezingpoint.ogg", "freezingpoint-copy.flac")  # the same recording in another format
        wav = ["-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"]
        ff("-ss", "40", "-t", "8", "-i", "freezingpoint.ogg", *wav, "q_freeze.wav")
        ff("-ss", "20", "-t", "8", "-i", "race1-jt.ogg", *wav, "q_race.wav")  # looping music
        ff("-ss", "31.5", "-t", "6", "-i", "start1-jt.ogg", *wav, "q_start.wav")
        ff("-ss", "2", "-t", "8", "-i", os.path.join(MUSIC, "wonrace1-jt.ogg"), *wav, "q_out.wav")
        ff("-t", "0.05", "-i", "start1-jt.ogg", *wav, "q_short.wav")
        # One second of silence, then the reference from its start: the
        # query begins before the reference.
        ff("-f", "lavfi", "-t", "1", "-i", "anullsrc=r=44100:cl=stereo", "-t", "7", "-i", "freezingpoint.ogg",
           "-filter_complex", "[0][1]concat=n=2:v=0:a=1", *wav, "q_lead.wav")
        ff("-ss", "40", "-t", "8", "-i", "freezingpoint.ogg", "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", "q48.wav")
        ff("-t", "3", "-i", "race1-jt.ogg", "-c:a", "libmp3lame", "q.mp3")

        r = run([o.vesk, "library", "add", "lib.db", *refs, "freezingpoint-copy.flac"])
        check(r.returncode == 0, "library add: " + r.stderr)
        queries = ["q_freeze.wav", "q_start.wav", "q_race.wav", "q_out.wav", "q_short.wav", "q_lead.wav"]
        tool = {}
        for mode in ("--exhaustive", "--no-search"):
            r = run([o.vesk, "identify", "--json", "--top", "10", "--exhaustive", "-l", "lib.db",
                     *([mode] if mode != "--exhaustive" else []), *queries])
            check(r.returncode in (0, 1), "vesk identify %s: %s" % (mode, r.stderr))
            tool[mode] = json.loads(r.stdout)["queries"]
        r = run([o.vesk, "identify", "--json", "-l", "lib.db", *queries])
        default = json.loads(r.stdout)["queries"]
        r = run_java(java + ["lib.db", *queries])
        check(r.returncode == 0, "Java: %s %s" % (r.stdout, r.stderr))
        mine = json.loads(r.stdout)
        check(mine["references"] == 4, "Java sees %s references" % mine["references"])

        def same(a, b, where):
            if isinstance(a, float) or isinstance(b, float):
                check(abs(a - b) <= 1e-9 * max(1.0, abs(a)), "%s: Java %r, the tool %r" % (where, b, a))
            elif isinstance(a, dict):
                for k in b:
                    check(k in a, "%s: Java has %s, the tool has not" % (where, k))
                    same(a[k], b[k], where + "." + k)
            elif isinstance(a, list):
                check(len(a) == len(b), "%s: the tool has %d, Java %d" % (where, len(a), len(b)))
                for i, (x, y) in enumerate(zip(a, b)):
                    same(x, y, "%s[%d]" % (where, i))
            else:
                check(a == b, "%s: Java %r, the tool %r" % (where, b, a))

        want = {"q_freeze.wav": ("match", "freezingpoint.ogg", 40.0), "q_start.wav": ("match", "start1-jt.ogg", 31.5),
                "q_race.wav": ("match", "race1-jt.ogg", 20.0), "q_out.wav": ("no match", None, None),
                "q_short.wav": ("too short", None, None), "q_lead.wav": ("match", "freezingpoint.ogg", 0.0)}
        for q, t, n, d in zip(queries, tool["--exhaustive"], tool["--no-search"], mine["queries"]):
            # Java's keys are a subset of the tool's, with the same values;
            # every key the tool's decision gives is there.
            for key in ("status", "windows", "peaks", "candidates", "confidence", "also", "alignments"):
                check((key in t) == (key in d), "%s: key %s in the tool %s, in Java %s" % (q, key, key in t,
                                                                                      key in d))
            same(t, d, q + " (--exhaustive)")
            same(n, d, q + " (--exhaustive --no-search)")
            status, name, seconds = want[q]
            check(d["status"] == status, "%s: %s, not %s" % (q, d["status"], status))
            if name:
                top = d["candidates"][0]
                # The loop repeats almost exactly, so another bar may line up
                # better with the query's windows: its true start is then one
                # of the near-equal alignments given beside the answer.
                starts = [a["seconds"] for a in d["alignments"]] if q == "q_race.wav" else [top["seconds"]]
                check(top["reference"] == name and any(abs(x - seconds) < 0.1 for x in starts),
                      "%s: %s at %s" % (q, top["reference"], starts))
                # The default, through the candidate index, gives the same
                # answer (its confidence estimates the library's size).
                dt = [x for x in default if x["query"] == q][0]
                for key in ("id", "reference", "offset", "seconds", "score", "votes"):
                    same(dt["candidates"][0][key], top[key], q + " (default) " + key)
                same(dt["status"], d["status"], q + " (default status)")
        freeze = mine["queries"][0]
        check([a["reference"] for a in freeze["also"]] == ["freezingpoint-copy.flac"] and
              len({c["reference"] for c in freeze["candidates"]} & {"freezingpoint.ogg", "freezingpoint-copy.flac"})
              == 1, "one candidate per recording, the copy named under also: %s" % freeze)
        check(mine["queries"][2]["candidates"][0]["reference"] == "race1-jt.ogg", "no match, but ranked first")
        lead = mine["queries"][5]["candidates"][0]
        check(lead["offset"] > 0 and abs(lead["query_seconds"] - 1.0) < 0.1, "the lead: %s" % lead)

        # A version 1 library (no groups, no checksums) is read as it is.
        shutil.copy("lib.db", "v1.db")
        with sqlite3.connect("v1.db") as c:
            c.execute("DROP INDEX reference_listing")
            c.execute("DROP INDEX reference_path")
            c.execute("DROP INDEX reference_group")
            for col in ("file_size", "mtime_ns", "artist", "title", "album", "group_id", "checksum"):
                c.execute("ALTER TABLE reference DROP COLUMN " + col)
            c.execute("PRAGMA user_version = 1")
        r = run([o.vesk, "identify", "--json", "--exhaustive", "--top", "10", "-l", "v1.db", "q_freeze.wav"])
        t1 = json.loads(r.stdout)["queries"][0]
        r = run_java(java + ["v1.db", "q_freeze.wav"])
        d1 = json.loads(r.stdout)["queries"][0]
        same(t1, d1, "version 1")
        check(d1["also"] == [] and len(d1["candidates"]) == 4, "version 1 has no groups: %s" % d1)

        # A file name that reads as driver options in a URL opens as a name.
        os.mkdir("we ird")
        odd = os.path.join("we ird", "lib?open_mode=6&journal_mode=DELETE#%41é.db")
        shutil.copy("lib.db", odd)
        before = open(odd, "rb").read()
        r = run_java(java + [odd, "q_freeze.wav"])
        check(r.returncode == 0, "%s: %s" % (odd, r.stdout))
        same(mine["queries"][0], json.loads(r.stdout)["queries"][0], odd)
        check(open(odd, "rb").read() == before, odd + " was changed")

        # A library in a folder this user cannot write (a WAL library needs a
        # shared-memory file beside it) is read as it stands. Root writes any
        # folder, so there the JVM runs as nobody, on copies it can read.
        shared = tempfile.mkdtemp(prefix="vesk_java_ro_")
        try:
            for f in ["lib.db", "q_freeze.wav"] + [p for p in o.classpath.split(":") if "sqlite" not in p]:
                shutil.copy(f, shared)
                os.chmod(os.path.join(shared, os.path.basename(f)), 0o644)
            os.chmod(shared, 0o555)
            cp = ":".join(os.path.join(shared, os.path.basename(p)) if "sqlite" not in p else p
                          for p in o.classpath.split(":"))
            cmd = o.java.split(";") + ["-XX:-UsePerfData", "-Duser.home=" + shared, "-cp", cp,
                                       "brel.vesk.audio.IdentifyJson", "lib.db", "q_freeze.wav"]
            if os.geteuid() == 0:
                lib = [a.split("=", 1)[1] for a in cmd if a.startswith("-Dbrel.vesk.audio.library=")][0]
                shutil.copy(lib, os.path.join(shared, "libvesk_audio.so"))
                cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + [
                    "-Dbrel.vesk.audio.library=" + os.path.join(shared, "libvesk_audio.so")
                    if a.startswith("-Dbrel.vesk.audio.library=") else a for a in cmd]
            r = subprocess.run(cmd, cwd=shared, capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, **JAVA_ENV))
            sys.stderr.write(r.stderr)
            check(r.returncode == 0, "an unwritable folder: %s %s" % (r.stdout, r.stderr))
            same(mine["queries"][0], json.loads(r.stdout)["queries"][0], "an unwritable folder")
            check(not os.path.exists(os.path.join(shared, "lib.db-wal")), "a log was made in " + shared)
        finally:
            os.chmod(shared, 0o755)
            shutil.rmtree(shared, ignore_errors=True)

        # Refusals, each by its reason.
        shutil.copy("lib.db", "newer.db")
        with sqlite3.connect("newer.db") as c:
            c.execute("PRAGMA user_version = 4")
        shutil.copy("lib.db", "corrupt.db")
        with sqlite3.connect("corrupt.db") as c:
            sig = bytearray(c.execute("SELECT signature FROM reference WHERE id = 2").fetchone()[0])
            sig[40] ^= 1
            c.execute("UPDATE reference SET signature = ? WHERE id = 2", (bytes(sig),))
        shutil.copy("lib.db", "huge.db")
        with sqlite3.connect("huge.db") as c:
            c.execute("UPDATE reference SET signature = zeroblob(64 * 1048576 + 1) WHERE id = 3")
        shutil.copy("lib.db", "view.db")
        with sqlite3.connect("view.db") as c:
            c.execute("CREATE VIEW extra AS SELECT 1")
        with sqlite3.connect("foreign.db") as c:
            c.execute("CREATE TABLE reference (id)")
        with open("noise.db", "wb") as f:
            f.write(os.urandom(4096))
        for db, reason in [("newer.db", "made by a newer vesk (schema version 4, this one reads 1 to 3)"),
                           ("corrupt.db", "entry 2 (start1-jt.ogg): stored signature fails its checksum"),
                           ("huge.db", "entry 3 (race1-jt.ogg): stored signature larger than 67108864 bytes"),
                           ("view.db", "a view named extra"),
                           ("foreign.db", "not a vesk reference library (application id 0)"),
                           ("noise.db", "not a vesk reference library"),
                           ("missing.db", "no such reference library"),
                           (work, "a folder, not a reference library")]:
            before = open(db, "rb").read() if os.path.isfile(db) else None
            r = run_java(java + [db, "q_freeze.wav"])
            check(r.returncode == 4, "%s: exit %d, %s %s" % (db, r.returncode, r.stdout, r.stderr))
            err = json.loads(r.stdout)["error"]
            check(reason in err and db in err, "%s: %r does not say %r" % (db, err, reason))
            if before is not None:
                check(open(db, "rb").read() == before, db + " was changed")

        # Without the driver, or with its native part off the library path.
        no_jar = ":".join(p for p in o.classpath.split(":") if "sqlite" not in p)
        for cmd, reason in [(o.java.split(";") + ["-cp", no_jar, "brel.vesk.audio.IdentifyJson"],
                             "no JDBC driver for SQLite on the class path: add /usr/share/java/sqlite-jdbc.jar"),
                            (o.java.split(";") + ["-Djava.library.path=" + work] + java[len(o.java.split(";")):],
                             "cannot load its native part (libsqlitejdbc.so")]:
            r = run_java(cmd + ["lib.db", "q_freeze.wav"])
            check(r.returncode == 4 and reason in json.loads(r.stdout)["error"], "%s: %s" % (reason, r.stdout))

        r = run_java(java + ["lib.db", "q.mp3", "start1-jt.ogg", "q48.wav", "missing.wav", "lib.db"])
        answers = {a["query"]: a for a in json.loads(r.stdout)["queries"]}
        for q, reason in [("q.mp3", "not a WAV file (it looks like an MP3 file)"),
                          ("start1-jt.ogg", "not a WAV file (it looks like an Ogg file)"),
                          ("q48.wav", "samples at 48000 Hz: only 44100 Hz audio can be fingerprinted"),
                          ("missing.wav", "missing.wav"),
                          ("lib.db", "not a WAV file")]:
            a = answers[q]
            check(a["status"] == "unreadable" and reason in a["error"] and "memory" not in a["error"],
                  "%s: %s" % (q, a))
        print("Java's ReferenceLibrary answers as vesk identify on", ", ".join(queries))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
