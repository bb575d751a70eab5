#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the vesk command: every file is written at test time
(vesk voices for the signals, sox for cutting, mixing and other formats).

usage: cli_test.py VESK [TestClass ...]"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

VESK = None
HOP = 2048 / 44100  # one analysis window step, in seconds


def run_bytes(*args, stdin=None, check_rc=None):
    """Runs vesk with arguments given as str or bytes; the output as bytes."""
    argv = [a if isinstance(a, bytes) else str(a) for a in args]
    p = subprocess.run([VESK, *argv], input=stdin, capture_output=True, timeout=120)
    if check_rc is not None and p.returncode != check_rc:
        raise AssertionError(f"vesk {argv}: exit {p.returncode}, want {check_rc}\n{p.stdout!r}\n{p.stderr!r}")
    return p.returncode, p.stdout, p.stderr


def run(*args, stdin=None, check_rc=None):
    code, out, err = run_bytes(*args, stdin=stdin, check_rc=check_rc)
    return code, out.decode(errors="replace"), err.decode(errors="replace")


def sox(*args):
    subprocess.run(["sox", *(a if isinstance(a, bytes) else str(a) for a in args)], check=True, capture_output=True)


class Fixture:
    """Six references of 15 s, each two seeded voice signals mixed, and a
    library holding them."""

    dir = None

    @classmethod
    def make(cls):
        if cls.dir:
            return cls
        cls.dir = tempfile.mkdtemp(prefix="vesk-cli-test-")
        cls.refs = os.path.join(cls.dir, "refs")
        os.mkdir(cls.refs)
        for i in range(6):
            cls.signal(os.path.join(cls.refs, f"ref{i}.wav"), 100 + i, 15)
        cls.db = os.path.join(cls.dir, "lib.db")
        run("library", "add", cls.db, cls.refs, check_rc=0)
        return cls

    @classmethod
    def signal(cls, path, seed, seconds):
        a, b = path + ".a.wav", path + ".b.wav"
        run("voices", "--seed", seed, "--count", int(seconds * 44100), "--wav", "--out", a, check_rc=0)
        run("voices", "--seed", seed * 31 + 7, "--count", int(seconds * 44100), "--wav", "--out", b, check_rc=0)
        sox("-m", "-v", "0.6", a, "-v", "0.4", b, "-b", "16", path)
        os.remove(a)
        os.remove(b)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)


def tearDownModule():
    if Fixture.dir:
        shutil.rmtree(Fixture.dir, ignore_errors=True)


class Identify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f = Fixture.make()

    def identify(self, *queries, rc=0):
        code, out, err = run("identify", "--json", "--library", self.f.db, *queries)
        self.assertEqual(code, rc, err)
        return json.loads(out), err

    def test_formats_find_the_source_and_its_time(self):
        # 5 s cut 4.321 s into ref3: 190556 samples, not a multiple of 2048.
        cut = self.f.path("cut.wav")
        sox(os.path.join(self.f.refs, "ref3.wav"), cut, "trim", "4.321", "5")
        cases = [
            ("q44.wav", ["-b", "16"]),
            ("q48.wav", ["-b", "24", "rate", "-v", "48000"]),
            ("q.flac", ["-b", "16"]),
            ("q.ogg", []),
            ("q-stereo.wav", ["-b", "24", "channels", "2"]),  # extensible layout
        ]
        for name, opts in cases:
            with self.subTest(name):
                q = self.f.path(name)
                args = [cut]
                if opts and opts[0] == "-b":
                    args += opts[:2] + [q] + opts[2:]
                else:
                    args += [q] + opts
                sox(*args)
                doc, _ = self.identify(q)
                best = doc["queries"][0]["candidates"][0]
                self.assertEqual(doc["queries"][0]["status"], "match")
                self.assertEqual(best["reference"], "ref3.wav")
                self.assertLessEqual(abs(best["seconds"] - 4.321), HOP)
                self.assertEqual(best["offset"], -round(best["seconds"] / HOP))

    def test_tempo_speed_and_pitch_changes_are_searched(self):
        cut = self.f.path("cut4.wav")
        sox(os.path.join(self.f.refs, "ref4.wav"), cut, "trim", "6", "6")
        for effect, kind, factor in [(["tempo", "1.07"], "tempo", 1.07), (["speed", "0.94"], "speed", 0.94),
                                     (["pitch", "100"], "pitch", 2 ** (1 / 12))]:
            with self.subTest(effect):
                q = self.f.path("changed.wav")
                sox(cut, q, *effect)
                doc, _ = self.identify(q)
                a = doc["queries"][0]
                self.assertEqual(a["status"], "match")
                self.assertEqual(a["candidates"][0]["reference"], "ref4.wav")
                self.assertLessEqual(abs(a["candidates"][0]["seconds"] - 6), 2 * HOP)
                self.assertEqual(a["factor"]["kind"], kind)
                self.assertAlmostEqual(a["factor"]["value"], factor, delta=0.006)
                self.assertGreater(a["factor"]["tries"], 1)
                # Without the search the same query is no match; the factor
                # says none was applied.
                code, out, err = run("identify", "--json", "--no-search", "--library", self.f.db, q)
                self.assertEqual(code, 1, err)
                plain = json.loads(out)["queries"][0]
                self.assertEqual(plain["status"], "no match")
                self.assertEqual(plain["factor"], {"kind": "none", "value": 1, "tries": 0})
        with open(q, "rb") as fh:
            code, out, err = run("identify", "--library", self.f.db, "--", "-", stdin=fh.read())
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^-: ref4\.wav from 0:0[56]\.\d+ at pitch 1\.0[56]\d \(confidence")

    def test_standard_input_and_ref_folders(self):
        cut = self.f.path("cut1.wav")
        sox(os.path.join(self.f.refs, "ref1.wav"), "-b", "16", cut, "trim", "7.77", "4")
        with open(cut, "rb") as fh:
            code, out, err = run("identify", "--ref", self.f.refs, "--", "-", stdin=fh.read())
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^-: ref1\.wav from 0:07\.(7[3-9]|8[0-2])\d \(confidence")

    def test_raw_pcm_queries(self):
        # Headerless PCM from a file and from a pipe, at another rate and
        # speed too (the search decodes the kept samples a second time).
        for name, effect, layout, kind in [
            ("plain.raw", [], "s16le:2:44100", "none"),
            ("slow.raw", ["speed", "0.95", "rate", "22050"], "s16le:2:22050", "speed"),
        ]:
            with self.subTest(name):
                q = self.f.path(name)
                sox(os.path.join(self.f.refs, "ref2.wav"), "-t", "raw", "-e", "signed", "-b", "16", "-c", "2", q,
                    "trim", "4", "5", *effect)
                with open(q, "rb") as fh:
                    pcm = fh.read()
                for args, stdin in [([q], None), (["--", "-"], pcm)]:
                    code, out, err = run("identify", "--json", "--raw", layout, "--library", self.f.db, *args,
                                         stdin=stdin)
                    self.assertEqual(code, 0, err)
                    a = json.loads(out)["queries"][0]
                    self.assertEqual(a["status"], "match", out)
                    self.assertEqual(a["candidates"][0]["reference"], "ref2.wav")
                    self.assertLessEqual(abs(a["candidates"][0]["seconds"] - 4), 2 * HOP)
                    self.assertEqual(a["factor"]["kind"], kind)
        code, _, err = run("identify", "--raw", "s16le:0:44100", "--library", self.f.db, "x.raw")
        self.assertEqual(code, 2, err)

    def test_each_ref_takes_one_path(self):
        cut = self.f.path("cut1b.wav")
        sox(os.path.join(self.f.refs, "ref1.wav"), "-b", "16", cut, "trim", "7.77", "4")
        refs = [os.path.join(self.f.refs, f"ref{i}.wav") for i in (0, 1, 2)]
        args = [a for r in refs for a in ("--ref", r)]
        code, out, err = run("identify", "--json", *args, cut)
        self.assertEqual(code, 0, err)
        doc = json.loads(out)
        self.assertEqual(doc["references"], 3)
        self.assertEqual([q["query"] for q in doc["queries"]], [cut])
        self.assertEqual(doc["queries"][0]["candidates"][0]["reference"], "ref1.wav")
        # The paths after a --ref's one are queries, never more references.
        code, out, err = run("identify", "--json", "--ref", refs[1], refs[2], cut)
        self.assertEqual(code, 0, err)
        doc = json.loads(out)
        self.assertEqual(doc["references"], 1)
        self.assertEqual([q["query"] for q in doc["queries"]], [refs[2], cut])
        self.assertEqual([q["status"] for q in doc["queries"]], ["no match", "match"])

    def test_no_match_for_music_in_no_reference_and_for_noise(self):
        other = self.f.path("other.wav")
        Fixture.signal(other, 999, 6)
        noise = self.f.path("noise.wav")
        sox("-n", "-r", "44100", "-b", "16", noise, "synth", "5", "whitenoise")
        quiet = self.f.path("quiet.wav")
        sox("-n", "-r", "44100", "-b", "16", quiet, "synth", "5", "whitenoise", "vol", "0.00004")
        doc, _ = self.identify(other, noise, quiet, rc=1)
        self.assertEqual([q["status"] for q in doc["queries"]], ["no match"] * 3)
        self.assertEqual(doc["matched"], 0)
        for q in doc["queries"]:
            self.assertLess(q["candidates"][0]["confidence"], doc["threshold"])

    def test_a_query_shorter_than_one_window_says_so(self):
        short = self.f.path("short.wav")
        sox(os.path.join(self.f.refs, "ref0.wav"), short, "trim", "1", "0.05")
        code, out, _ = run("identify", "--library", self.f.db, short)
        self.assertEqual(code, 1)
        self.assertIn("too short", out)

    def test_top_limits_the_candidates(self):
        cut = self.f.path("cut2.wav")
        sox(os.path.join(self.f.refs, "ref2.wav"), cut, "trim", "2", "5")
        code, out, err = run("identify", "--json", "--top", "2", "--library", self.f.db, cut)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(json.loads(out)["queries"][0]["candidates"]), 2)


class BadInput(unittest.TestCase):
    """One bad query next to a good one: a line naming the file and the
    reason, exit 3, the good query still answered, a summary."""

    @classmethod
    def setUpClass(cls):
        cls.f = Fixture.make()
        cls.good = cls.f.path("good.wav")
        sox(os.path.join(cls.f.refs, "ref5.wav"), cls.good, "trim", "3", "5")

    def test_table(self):
        d = self.f.path("bad")
        os.makedirs(d, exist_ok=True)

        def write(name, data):
            p = os.path.join(d, name)
            with open(p, "wb") as fh:
                fh.write(data)
            return p

        with open(self.good, "rb") as fh:
            wav = fh.read()
        cases = [
            ("missing", os.path.join(d, "missing.wav"), r"no such file"),
            ("empty", write("empty.wav", b""), r"empty"),
            ("text named .wav", write("text.wav", b"just some words\n" * 20), r"not an audio file"),
            ("unsupported", write("noise.bin", bytes(range(256)) * 8), r"not an audio file"),
            ("rate of 10 Hz", write("slow.wav", wav[:24] + (10).to_bytes(4, "little") + wav[28:]),
             r"unsupported sample rate: 10 Hz"),
            ("directory", d, r"directory"),
        ]
        if os.geteuid() != 0:  # root reads a mode-000 file anyway
            p = write("locked.wav", wav)
            os.chmod(p, 0)
            cases.append(("unreadable", p, r"permission|cannot (open|read)"))
        for what, path, reason in cases:
            with self.subTest(what):
                code, out, err = run("identify", "--library", self.f.db, path, self.good)
                self.assertEqual(code, 3, err)
                lines = [l for l in err.splitlines() if path in l and "skipped" not in l]
                self.assertEqual(len(lines), 1, err)
                self.assertRegex(lines[0], reason)
                self.assertIn("good.wav: ref5.wav from 0:0", out)
                self.assertRegex(err, r"skipped 1 input\(s\): " + re.escape(path))

    def test_database_errors(self):
        text = self.f.path("notadb.db")
        with open(text, "w") as fh:
            fh.write("not a database\n" * 100)
        for what, db in [("missing", self.f.path("none.db")), ("foreign", text)]:
            with self.subTest(what):
                code, _, err = run("identify", "--library", db, self.good)
                self.assertEqual(code, 4, err)
                self.assertIn(os.path.basename(db), err)


class Monitor(unittest.TestCase):
    def test_finds_the_three_parts_of_a_stitched_recording(self):
        f = Fixture.make()
        parts = [("ref1.wav", 2.5, 6.0), ("ref4.wav", 0.0, 7.0), ("ref2.wav", 3.3, 5.0)]
        pieces = []
        for k, (name, start, length) in enumerate(parts):
            p = f.path(f"part{k}.wav")
            sox(os.path.join(f.refs, name), p, "trim", start, length)
            pieces.append(p)
        rec = f.path("stitched.flac")
        sox(*pieces, rec)
        code, out, err = run("monitor", "--json", "--library", f.db, rec)
        self.assertEqual(code, 0, err)
        segs = json.loads(out)["segments"]
        self.assertEqual([s["reference"] for s in segs], [p[0] for p in parts], out)
        at = 0.0
        for s, (name, start, length) in zip(segs, parts):
            # Boundaries and the position in the reference within two windows.
            self.assertLessEqual(abs(s["from"] - at), 2 * HOP, s)
            self.assertLessEqual(abs(s["to"] - (at + length)), 2 * HOP, s)
            self.assertLessEqual(abs(s["reference_from"] - (start + s["from"] - at)), 2 * HOP, s)
            at += length

    def test_follow_prints_a_segment_while_the_stream_plays(self):
        # A WAV stream of unknown length fed in real time; the segment's line
        # must arrive while the pipe is still open.
        import select
        import time

        f = Fixture.make()
        part = f.path("follow.raw")
        sox(os.path.join(f.refs, "ref3.wav"), "-t", "raw", "-e", "signed", "-b", "16", part, "trim", "2", "7")
        with open(part, "rb") as fh:
            pcm = fh.read()
        header = (b"RIFF" + b"\xff" * 4 + b"WAVEfmt " + (16).to_bytes(4, "little") + (1).to_bytes(2, "little") +
                  (1).to_bytes(2, "little") + (44100).to_bytes(4, "little") + (88200).to_bytes(4, "little") +
                  (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" + b"\xff" * 4)
        p = subprocess.Popen([VESK, "monitor", "--follow", "--json", "--library", f.db, "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            p.stdin.write(header)
            step = 4410 * 2  # 0.1 s
            started = time.monotonic()
            line = b""
            for at in range(0, len(pcm), step):
                p.stdin.write(pcm[at:at + step])
                p.stdin.flush()
                time.sleep(max(0.0, started + (at + step) / 88200 - time.monotonic()))
                if select.select([p.stdout], [], [], 0)[0]:
                    line = p.stdout.readline()
                    break
            if not line and select.select([p.stdout], [], [], 5)[0]:
                line = p.stdout.readline()
            self.assertTrue(line, "no segment line while the stream was open")
            seg = json.loads(line)
            self.assertEqual(seg["reference"], "ref3.wav")
            self.assertLessEqual(abs(seg["reference_from"] - 2.0 - seg["from"]), 2 * HOP, seg)
        finally:
            p.stdin.close()
            p.wait(timeout=30)
            p.stdout.close()
            p.stderr.close()

    def test_a_playing_with_a_stretch_of_something_else_is_one_segment(self):
        # 30 s of one reference with its seconds 10 to 20 replaced by an
        # unrelated signal: still the one playing, begun at 0 s.
        f = Fixture.make()
        refs = f.path("long-refs")
        os.mkdir(refs)
        ref = os.path.join(refs, "long.wav")
        Fixture.signal(ref, 300, 30)
        db = f.path("long.db")
        run("library", "add", db, refs, check_rc=0)
        head, middle, tail = f.path("long-head.wav"), f.path("long-middle.wav"), f.path("long-tail.wav")
        sox(ref, head, "trim", 0, 10)
        Fixture.signal(middle, 301, 10)
        sox(ref, tail, "trim", 20, 10)
        rec = f.path("long-rec.wav")
        sox(head, middle, tail, rec)
        for path in ([], ["--exhaustive"]):
            with self.subTest(path=path):
                code, out, err = run("monitor", "--json", *path, "--library", db, rec)
                self.assertEqual(code, 0, err)
                segs = json.loads(out)["segments"]
                self.assertEqual(len(segs), 1, out)
                s = segs[0]
                self.assertEqual(s["reference"], "long.wav")
                self.assertLessEqual(abs(s["from"]), 2 * HOP, s)
                self.assertLessEqual(abs(s["to"] - 30), 2 * HOP, s)
                self.assertLessEqual(abs(s["reference_from"] - s["from"]), 2 * HOP, s)
                # The live timeline names the same playing once.
                code, out, err = run("monitor", "--follow", "--json", *path, "--library", db, rec)
                self.assertEqual(code, 0, err)
                lines = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([line["reference"] for line in lines], ["long.wav"], out)
                self.assertLessEqual(abs(lines[0]["reference_from"] - lines[0]["from"]), 2 * HOP, lines[0])

    def test_nothing_identified(self):
        f = Fixture.make()
        other = f.path("other-rec.wav")
        Fixture.signal(other, 4242, 12)
        code, out, _ = run("monitor", "--library", f.db, other)
        self.assertEqual(code, 1)
        self.assertIn("0 segment(s) identified", out)


class Basic(unittest.TestCase):
    def test_signature_of_a_wav_file_equals_that_of_its_samples(self):
        f = Fixture.make()
        ref = os.path.join(f.refs, "ref0.wav")
        pcm, a, b = f.path("ref0.pcm"), f.path("a.sig"), f.path("b.sig")
        run("signature", "--out", a, ref, check_rc=0)
        run("decode", "--out", pcm, ref, check_rc=0)
        run("signature", "--pcm", pcm, "--channels", "1", "--out", b, check_rc=0)
        with open(a, "rb") as x, open(b, "rb") as y:
            sa, sb = x.read(), y.read()
        self.assertEqual(sa, sb)
        windows = int.from_bytes(sa[:4], "big")
        self.assertEqual(windows, (15 * 44100 - 4096) // 2048 + 1)

    def test_decode_to_standard_output_leaves_it_to_the_samples(self):
        f = Fixture.make()
        ref = os.path.join(f.refs, "ref4.wav")
        pcm = f.path("ref4.pcm")
        run("decode", "--out", pcm, ref, check_rc=0)
        for extra in ([], ["--json"]):
            with self.subTest(extra):
                code, out, err = run_bytes("decode", *extra, "--out", "-", ref)
                self.assertEqual(code, 0, err)
                with open(pcm, "rb") as fh:
                    self.assertEqual(out, fh.read())
                self.assertIn(b"ref4.wav", err)

    def test_decode_of_a_pipe_gives_the_files_samples(self):
        f = Fixture.make()
        ref = os.path.join(f.refs, "ref0.wav")
        code, whole, err = run_bytes("decode", "--out", "-", ref)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(whole), 15 * 44100 * 4)
        with open(ref, "rb") as fh:
            q = subprocess.run([VESK, "decode", "--out", "-", "-"], input=fh.read(), capture_output=True, timeout=60)
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertEqual(q.stdout, whole)

    def test_voices_writes_pcm_or_wav(self):
        f = Fixture.make()
        for wav, size in ((False, 352800), (True, 352844)):
            with self.subTest(wav=wav):
                out = f.path(f"voices{int(wav)}")
                args = ["voices", "--seed", "0x7", "--count", "88200", "--out", out, "--json"] + (["--wav"] if wav else [])
                _, text, _ = run(*args, check_rc=0)
                self.assertEqual(json.loads(text)["bytes"], size)
                self.assertEqual(os.path.getsize(out), size)
        _, text, _ = run("decode", "--json", f.path("voices1"), check_rc=0)
        self.assertEqual(json.loads(text)[0]["format"], "WAV PCM 32-bit")

    def test_json_for_several_files(self):
        f = Fixture.make()
        refs = [os.path.join(f.refs, f"ref{i}.wav") for i in (0, 1)]
        _, out, _ = run("signature", "--json", *refs, check_rc=0)
        sigs = json.loads(out)
        self.assertEqual([s["file"] for s in sigs], refs)
        self.assertTrue(all(s["peaks"] == len(s["peak_list"]) > 0 for s in sigs))
        _, out, _ = run("decode", "--json", *refs, check_rc=0)
        decoded = json.loads(out)
        self.assertEqual([d["samples"] for d in decoded], [15 * 44100] * 2)
        self.assertEqual([d["frames"] for d in decoded], [15 * 44100] * 2)  # the deprecated alias


class Usage(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        cases = [
            [],
            ["nosuch"],
            ["identify", "--bogus", "--ref", "a.wav", "q.wav"],
            ["identify", "--top", "abc", "--ref", "a.wav", "q.wav"],
            ["identify", "--ref", "a.wav"],  # no query
            ["identify", "q.wav"],
            ["identify", "--library", "x.db", "--ref", "a.wav", "q.wav"],
            ["identify", "--search", "1.1", "--ref", "a.wav", "q.wav"],
            ["identify", "--search", "0.9:1.1", "--no-search", "--ref", "a.wav", "q.wav"],
            ["voices", "--seed", "1", "--count", "abc", "--out", "x.pcm"],
            ["voices", "--seed", "1", "--count", "-5", "--out", "x.pcm"],
            ["voices", "--seed", "1", "--count", "10", "--out", "x.pcm", "extra"],
            ["decode", "a.wav", "b.wav", "--out", "x.pcm"],
            ["demo", "extra"],
            ["monitor", "--library", "x.db", "a.wav", "b.wav"],
            ["serve"],  # no library
            ["serve", "--library", "x.db", "--bogus"],
        ]
        for args in cases:
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual(code, 2, out + err)
                self.assertTrue(err.strip(), "a usage error says why on stderr")

    def test_help_on_stdout_with_exit_0(self):
        for args in [["--help"], ["-h"], *[[c, "--help"] for c in
                     ("demo", "identify", "monitor", "library", "serve", "signature", "decode", "voices")]]:
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual(code, 0, err)
                self.assertIn("Usage", out)
                self.assertEqual(err, "")
        code, out, _ = run("--version")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^vesk \d+\.\d+\.\d+")

    def test_serve_is_run_by_vesk_serve_beside_vesk_or_installed(self):
        # Its options are vesk-serve's; without it, vesk says where it looked.
        code, out, _ = run("serve", "--help")
        self.assertEqual(code, 0)
        for option in ("--library", "--listen", "--allow-path", "--token-file"):
            self.assertIn(option, out)
        with tempfile.TemporaryDirectory() as d:
            alone = os.path.join(d, "vesk")
            shutil.copy(VESK, alone)
            p = subprocess.run([alone, "serve", "--help"], capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 5, p.stdout + p.stderr)
            self.assertIn(f"cannot run vesk-serve (looked for {d}/vesk-serve and ", p.stderr)
            self.assertEqual(p.stdout, "")

    def test_a_misspelt_command_gets_a_suggestion(self):
        cases = [
            (["identif", "q.wav"], "vesk: 'identif' is not a command; did you mean 'identify'?"),
            (["monitr"], "did you mean 'monitor'?"),
            (["sig"], "did you mean 'signature'?"),
            (["library", "ls", "x.db"], "vesk library: 'ls' is not a command; did you mean 'list'?"),
            (["library", "rm", "x.db", "1"], "did you mean 'remove'?"),
            (["library", "stat", "x.db"], "did you mean 'stats'?"),
            (["qqqq"], "'qqqq' is not a command (the commands are 'demo', 'identify',"),
        ]
        for args, message in cases:
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)
                self.assertEqual(out, "")


class Names(unittest.TestCase):
    """File names that are not UTF-8 or hold control characters: text output
    escapes them (no forged line, no escape sequence on the terminal), JSON
    keeps them readable and exact, and neither fails the command."""

    BAD = b"bad\xff\xfe.wav"  # not UTF-8
    FORGE = b"ctl\n0:00.000 forged\x1b[31m.wav"  # a new line and a terminal escape
    PLAIN = "plain.wav"

    @classmethod
    def setUpClass(cls):
        f = Fixture.make()
        cls.dir = os.fsencode(f.path("names"))
        os.makedirs(cls.dir, exist_ok=True)
        cls.refs = {}
        for k, name in enumerate([cls.BAD, cls.FORGE, os.fsencode(cls.PLAIN)]):
            path = os.path.join(cls.dir, b"refs", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            run_bytes("voices", "--seed", 700 + k, "--count", 6 * 44100, "--wav", "--out", path, check_rc=0)
            cls.refs[name] = path
        # A query cut from BAD, under a name that is both.
        cls.query = os.path.join(cls.dir, b"q\nx\xff\x1b[2J.wav")
        sox(cls.refs[cls.BAD], cls.query, "trim", "1.5", "3")

    def db(self, name):
        path = os.path.join(self.dir, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def assert_clean_text(self, out, err):
        for stream in (out, err):
            self.assertNotIn(b"\x1b", stream)
            self.assertNotIn(b"\xff", stream)
            self.assertFalse(re.search(rb"^0:00\.000 forged", stream, re.M), stream)

    @staticmethod
    def raw(entry, key):
        """The exact bytes of a name field of a JSON entry."""
        if key + "_bytes" in entry:
            return bytes.fromhex(entry[key + "_bytes"])
        return entry[key].encode()

    def test_add_and_list_in_text(self):
        db = self.db(b"text.db")
        code, out, err = run_bytes("library", "add", db, os.path.join(self.dir, b"refs"))
        self.assertEqual(code, 0, err)
        self.assert_clean_text(out, err)
        self.assertIn(b"bad\\xFF\\xFE.wav (", out)
        self.assertIn(b"ctl\\n0:00.000 forged\\x1B[31m.wav (", out)
        self.assertEqual(len(out.splitlines()), 4, out)  # three added, one summary
        code, out, err = run_bytes("library", "list", db)
        self.assertEqual(code, 0, err)
        self.assert_clean_text(out, err)
        self.assertEqual(len(out.splitlines()), 3, out)
        self.assertRegex(out, rb"(?m)  bad\\xFF\\xFE\.wav$")

    def test_add_list_identify_remove_in_json(self):
        db = self.db(b"json.db")
        code, out, err = run_bytes("library", "add", "--json", db, os.path.join(self.dir, b"refs"))
        self.assertEqual(code, 0, err)
        added = json.loads(out)["added"]
        self.assertEqual(sorted(self.raw(a, "name") for a in added), sorted(self.refs))
        for a in added:
            self.assertEqual(self.raw(a, "path"), os.path.abspath(self.refs[self.raw(a, "name")]))
        bad = next(a for a in added if self.raw(a, "name") == self.BAD)
        self.assertEqual(bad["name"], "bad\ufffd\ufffd.wav")
        forge = next(a for a in added if self.raw(a, "name") == self.FORGE)
        self.assertNotIn("name_bytes", forge)  # UTF-8 already: JSON escapes the rest itself

        code, out, err = run_bytes("library", "list", "--json", db)
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(self.raw(r, "name") for r in json.loads(out)), sorted(self.refs))

        code, out, err = run_bytes("identify", "--json", "--library", db, self.query)
        self.assertEqual(code, 0, err)
        q = json.loads(out)["queries"][0]
        self.assertEqual(self.raw(q, "query"), self.query)
        self.assertEqual(self.raw(q["candidates"][0], "reference"), self.BAD)

        code, out, err = run_bytes("library", "remove", "--json", db, str(bad["id"]))
        self.assertEqual(code, 0, err)
        self.assertEqual([self.raw(r, "name") for r in json.loads(out)["removed"]], [self.BAD])

    def test_identify_and_remove_in_text(self):
        db = self.db(b"text2.db")
        run_bytes("library", "add", db, os.path.join(self.dir, b"refs"), check_rc=0)
        missing = os.path.join(self.dir, b"gone\n\x1b]0;title\x07.wav")
        code, out, err = run_bytes("identify", "--library", db, self.query, missing)
        self.assertEqual(code, 3, err)
        self.assert_clean_text(out, err)
        self.assertNotIn(b"\x07", err)
        self.assertTrue(out.startswith(os.path.join(self.dir, b"q\\nx\\xFF\\x1B[2J.wav: bad\\xFF\\xFE.wav from 0:01.")), out)
        self.assertEqual(len([l for l in out.splitlines() if not l.startswith(b"  ")]), 1, out)
        self.assertIn(b"gone\\n\\x1B]0;title\\x07.wav: ", err)
        code, out, err = run_bytes("library", "remove", db, self.FORGE)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, rb"^removed \d+: ctl\\n0:00\.000 forged\\x1B\[31m\.wav\n$")


class Durations(unittest.TestCase):
    """One duration format in every command: m:ss.mmm under an hour,
    h:mm:ss.mmm from an hour on; a stored length that is no number of
    seconds prints as one."""

    def test_list_and_identify_share_the_format(self):
        f = Fixture.make()
        db = f.path("durations.db")
        shutil.copy(f.db, db)
        for ext in ("-wal", "-shm"):
            if os.path.exists(f.db + ext):
                shutil.copy(f.db + ext, db + ext)
        cases = [
            (0.0004, "0:00.000"),
            (59.9996, "1:00.000"),
            (754.25, "12:34.250"),
            (3599.9996, "1:00:00.000"),
            (7384.25, "2:03:04.250"),
            (90061.5, "25:01:01.500"),
            (1e300, "--:--.---"),
        ]
        conn = sqlite3.connect(db)
        with conn:
            ids = [r[0] for r in conn.execute("SELECT id FROM reference ORDER BY id")]
            for i, (seconds, _) in zip(ids, cases):
                conn.execute("UPDATE reference SET seconds = ? WHERE id = ?", (seconds, i))
        conn.close()
        code, out, err = run("library", "list", db)
        self.assertEqual(code, 0, err)
        shown = {int(l.split()[0]): l.split()[1] for l in out.splitlines()}
        for i, (seconds, text) in zip(ids, cases):
            with self.subTest(seconds=seconds):
                self.assertEqual(shown[i], text)
        # identify and add print times the same way.
        cut = f.path("cut-durations.wav")
        sox(os.path.join(f.refs, "ref2.wav"), cut, "trim", "3.5", "4")
        _, out, _ = run("identify", "--library", f.db, cut, check_rc=0)
        self.assertRegex(out.splitlines()[0], r": ref2\.wav from 0:03\.[45]\d\d \(confidence")
        _, out, _ = run("library", "add", f.path("durations-add.db"), cut, check_rc=0)
        self.assertRegex(out, r"\(WAV PCM 16-bit, 44100 Hz, 0:04\.000\)")


class Completion(unittest.TestCase):
    """The bash completion script loads in a plain bash and completes
    subcommands and options from the tool's own help."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vesk.bash-completion")

    def complete(self, *words):
        line = " ".join(f"'{w}'" for w in (VESK, *words))
        script = f"""
set -e
source '{self.SCRIPT}'
complete -p vesk >/dev/null
COMP_WORDS=({line})
COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
_vesk
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        return [w for w in p.stdout.splitlines() if w]

    def test_completes(self):
        cases = [
            ([""], ["demo", "identify", "monitor", "library", "serve", "signature", "decode", "voices"]),
            (["se"], ["serve"]),
            (["id"], ["identify"]),
            (["library", ""], ["add", "list", "remove", "reindex", "stats", "dups"]),
            (["library", "re"], ["remove", "reindex"]),
            (["identify", "--t"], ["--threshold", "--top"]),
            (["library", "add", "--j"], ["--jobs", "--json"]),
            (["--ver"], ["--version"]),
            (["identify", "--ref", "a.wav", ""], []),  # file names, from bash itself
        ]
        for words, want in cases:
            with self.subTest(words):
                self.assertEqual(self.complete(*words), want)


class Demo(unittest.TestCase):
    def test_every_answer_is_right(self):
        code, out, err = run("demo")
        self.assertEqual(code, 0, out + err)
        self.assertIn("Every answer is right", out)
        self.assertNotIn("WRONG", out)
        self.assertEqual(len(re.findall(r" right$", out, re.M)), 13, out)


if __name__ == "__main__":
    VESK = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
