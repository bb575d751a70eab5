#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the vesk command: every file is written at test time
(vesk voices for the signals, sox for cutting, mixing and other formats).

usage: cli_test.py VESK [TestClass ...]"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

VESK = None
HOP = 2048 / 44100  # one analysis window step, in seconds


def run(*args, stdin=None, check_rc=None):
    p = subprocess.run([VESK, *map(str, args)], input=stdin, capture_output=True, timeout=120)
    out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    if check_rc is not None and p.returncode != check_rc:
        raise AssertionError(f"vesk {' '.join(map(str, args))}: exit {p.returncode}, want {check_rc}\n{out}\n{err}")
    return p.returncode, out, err


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, capture_output=True)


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

    def test_standard_input_and_ref_folders(self):
        cut = self.f.path("cut1.wav")
        sox(os.path.join(self.f.refs, "ref1.wav"), "-b", "16", cut, "trim", "7.77", "4")
        with open(cut, "rb") as fh:
            code, out, err = run("identify", "--ref", self.f.refs, "--", "-", stdin=fh.read())
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^-: ref1\.wav from 00:07\.(7[3-9]|8[0-2])\d \(confidence")
        # Every path after --ref is a reference but the last, the query.
        refs = [os.path.join(self.f.refs, f"ref{i}.wav") for i in (0, 1, 2)]
        code, out, err = run("identify", "--ref", *refs, cut)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith(cut + ": ref1.wav from 00:07."), out)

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
                self.assertIn("good.wav: ref5.wav from 00:0", out)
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

    def test_decode_to_stdout_leaves_it_to_the_samples(self):
        f = Fixture.make()
        ref = os.path.join(f.refs, "ref0.wav")
        p = subprocess.run([VESK, "decode", "--out", "-", ref], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout), 15 * 44100 * 4)
        self.assertIn(b"661500 frames", p.stderr)
        # The same samples through a pipe, as a stream.
        with open(ref, "rb") as fh:
            q = subprocess.run([VESK, "decode", "--out", "-", "-"], input=fh.read(), capture_output=True, timeout=60)
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertEqual(q.stdout, p.stdout)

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
        self.assertEqual([d["frames"] for d in json.loads(out)], [15 * 44100] * 2)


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
            ["voices", "--seed", "1", "--count", "abc", "--out", "x.pcm"],
            ["voices", "--seed", "1", "--count", "-5", "--out", "x.pcm"],
            ["voices", "--seed", "1", "--count", "10", "--out", "x.pcm", "extra"],
            ["decode", "a.wav", "b.wav", "--out", "x.pcm"],
            ["demo", "extra"],
            ["monitor", "--library", "x.db", "a.wav", "b.wav"],
        ]
        for args in cases:
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual(code, 2, out + err)
                self.assertTrue(err.strip(), "a usage error says why on stderr")

    def test_help_on_stdout_with_exit_0(self):
        for args in [["--help"], ["-h"], *[[c, "--help"] for c in
                     ("demo", "identify", "monitor", "library", "signature", "decode", "voices")]]:
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual(code, 0, err)
                self.assertIn("Usage", out)
                self.assertEqual(err, "")
        code, out, _ = run("--version")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^vesk \d+\.\d+\.\d+")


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
