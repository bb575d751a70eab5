#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""`vesk serve` end to end with real clients (curl and http.client) on an
ephemeral loopback port; every fixture is written at test time (vesk voices,
sox and ffmpeg).

usage: serve_test.py VESK [TestClass ...]"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VESK = None
TOKEN = "t0ken-for-the-test-only"
HERE = os.path.dirname(os.path.abspath(__file__))
OPENAPI = os.path.join(HERE, "..", "..", "..", "docs", "openapi.yaml")


def vesk(*args, stdin=None, rc=0):
    p = subprocess.run([VESK, *map(str, args)], input=stdin, capture_output=True, timeout=120)
    if rc is not None and p.returncode != rc:
        raise AssertionError(f"vesk {args}: exit {p.returncode}, want {rc}\n{p.stderr.decode(errors='replace')}")
    return p.stdout.decode()


def tool(*args):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=120)


class Fixture:
    """Four stereo references of 12 s (two seeded voice signals, one per
    channel) in a library, a fifth kept out of it, and queries cut from them
    in FLAC, Ogg Vorbis and MP3."""

    dir = None

    @classmethod
    def make(cls):
        if cls.dir:
            return cls
        cls.dir = tempfile.mkdtemp(prefix="vesk-serve-test-")
        cls.refs = cls.path("refs")
        os.mkdir(cls.refs)
        for i in range(5):
            cls.signal(cls.path(f"ref{i}.wav") if i == 4 else os.path.join(cls.refs, f"ref{i}.wav"), 200 + i, 12)
        cls.db = cls.path("lib.db")
        vesk("library", "add", cls.db, cls.refs)
        cut = cls.path("cut.wav")
        tool("sox", os.path.join(cls.refs, "ref2.wav"), cut, "trim", "3.5", "5")
        cls.queries = {}
        for ext, codec in [("flac", []), ("ogg", ["-c:a", "libvorbis"]), ("mp3", ["-c:a", "libmp3lame"])]:
            q = cls.path(f"q.{ext}")
            tool("ffmpeg", "-loglevel", "error", "-i", cut, *codec, q)
            cls.queries[ext] = q
        cls.outside = cls.path("ref4.wav")  # a recording the library lacks
        cls.token_file = cls.path("token")
        with open(cls.token_file, "w") as f:
            f.write(TOKEN + "\n")
        return cls

    @classmethod
    def signal(cls, path, seed, seconds):
        a, b = path + ".a.wav", path + ".b.wav"
        vesk("voices", "--seed", seed, "--count", int(seconds * 44100), "--wav", "--out", a)
        vesk("voices", "--seed", seed * 31 + 7, "--count", int(seconds * 44100), "--wav", "--out", b)
        tool("sox", "-M", a, b, "-b", "16", path)
        os.remove(a)
        os.remove(b)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return f.read()


def tearDownModule():
    if Fixture.dir:
        shutil.rmtree(Fixture.dir, ignore_errors=True)


class Server:
    """A running `vesk serve` on a port the system picked."""

    def __init__(self, db, *args, env_token=None):
        env = dict(os.environ)
        env.pop("VESK_SERVE_TOKEN", None)
        if env_token is not None:
            env["VESK_SERVE_TOKEN"] = env_token
        self.proc = subprocess.Popen([VESK, "serve", "--library", db, "--listen", "127.0.0.1:0", *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        if "listening on http://127.0.0.1:" not in line:
            self.proc.kill()
            raise AssertionError(f"no address line: {line!r} {self.proc.stderr.read()!r}")
        self.port = int(line.split("http://127.0.0.1:")[1].split()[0])
        self.url = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None, token=None):
        """The status, headers and JSON body of one request on a connection
        of its own."""
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = f"Bearer {token}"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            try:
                conn.request(method, path, body=body, headers=h)
            except (BrokenPipeError, ConnectionResetError):
                # A refused upload is answered before its body is read, and
                # the connection closed: a client still sending it can find
                # the connection closed, with the answer there to be read.
                pass
            r = conn.getresponse()
            data = r.read()
            return r.status, r.headers, json.loads(data) if data else None
        finally:
            conn.close()

    def curl(self, *args):
        p = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", *map(str, args)], capture_output=True, timeout=60)
        body, _, code = p.stdout.decode().rpartition("\n")
        return int(code), json.loads(body) if body.strip() else None

    def stop(self):
        """SIGTERM; the exit code and what the service wrote on stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


def stalled_upload(port, declared, sent):
    """Declares a body of `declared` bytes, sends `sent` and stalls: the
    status, the seconds until the answer came, and its JSON body."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
        c.sendall(b"POST /identify HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % declared + sent)
        start = time.monotonic()
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = c.recv(65536)
            if not chunk:
                break
            reply += chunk
        waited = time.monotonic() - start
        head, _, body = reply.partition(b"\r\n\r\n")
        length = next((int(h.split(b":")[1]) for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")), 0)
        while len(body) < length:
            chunk = c.recv(65536)
            if not chunk:
                break
            body += chunk
    return int(head.split()[1]), waited, json.loads(body)


def copy_library(f, name):
    """A library of the fixture's references that a test may change."""
    db = f.path(name)
    vesk("library", "add", db, f.refs)
    return db


class Identify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f = Fixture.make()
        cls.s = Server(cls.f.db)

    @classmethod
    def tearDownClass(cls):
        rc, _ = cls.s.stop()
        assert rc == 0, rc

    def test_answers_exactly_as_identify_json(self):
        # Every format by both clients and both upload forms; the document is
        # the tool's own, key for key and value for value.
        for ext, q in self.f.queries.items():
            want = json.loads(vesk("identify", "--exhaustive", "--json", "-l", self.f.db, "-", stdin=self.f.read(q)))
            self.assertEqual(want["queries"][0]["status"], "match")
            self.assertEqual(want["queries"][0]["candidates"][0]["reference"], "ref2.wav")
            with self.subTest(ext, client="http.client"):
                status, headers, got = self.s.request("POST", "/identify", self.f.read(q))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(got, want)
            with self.subTest(ext, client="curl --data-binary"):
                self.assertEqual(self.s.curl("--data-binary", f"@{q}", f"{self.s.url}/identify"), (200, want))
            with self.subTest(ext, client="curl -F"):
                code, got = self.s.curl("-F", f"audio=@{q}", f"{self.s.url}/identify")
                self.assertEqual(code, 200)
                self.assertEqual(got["queries"][0]["query"], os.path.basename(q))
                got["queries"][0]["query"] = "-"
                self.assertEqual(got, want)
        secs = want["queries"][0]["candidates"][0]["seconds"]
        self.assertLessEqual(abs(secs - 3.5), 2048 / 44100)

    def test_query_options_are_identify_options(self):
        q = self.f.queries["flac"]
        for params, args in [("top=1", ["--top", "1"]), ("no-search=1&threshold=30", ["--no-search", "--threshold", "30"]),
                             ("search=0.95:1.05&top=2", ["--search", "0.95:1.05", "--top", "2"])]:
            with self.subTest(params):
                want = vesk("identify", "--exhaustive", "--json", "-l", self.f.db, *args, "-",
                            stdin=self.f.read(q), rc=None)
                status, _, got = self.s.request("POST", f"/identify?{params}", self.f.read(q))
                self.assertEqual((status, got), (200, json.loads(want)))
        for params in ["top=0", "top=x", "top=-1", "threshold=abc", "threshold=1e9", "no-search=maybe",
                       "search=3:4", "search=0.9:1.1&no-search=1"]:
            with self.subTest(params):
                status, _, got = self.s.request("POST", f"/identify?{params}", self.f.read(q))
                self.assertEqual(status, 400)
                self.assertIn(params.split("=")[0], got["error"])

    def test_a_recording_from_outside_is_no_match(self):
        cut = self.f.path("outside-cut.flac")
        tool("ffmpeg", "-loglevel", "error", "-y", "-ss", "2", "-t", "5", "-i", self.f.outside, cut)
        status, _, got = self.s.request("POST", "/identify", self.f.read(cut))
        self.assertEqual(status, 200)
        self.assertEqual((got["matched"], got["queries"][0]["status"]), (0, "no match"))

    def test_matches_through_the_index_and_without_one_against_every_reference(self):
        # With its candidate index the service answers as `vesk identify`
        # does through it, without a word; without one, as the exhaustive
        # path does, and it says so once, as identify does.
        f = self.f
        db = copy_library(f, "unindexed.db")
        q = f.read(f.queries["ogg"])
        for indexed in (True, False):
            if not indexed:
                shutil.rmtree(db + ".idx")
            want = json.loads(vesk("identify", "--json", "-l", db, "-", stdin=q))
            self.assertEqual(want, json.loads(vesk("identify", "--exhaustive", "--json", "-l", db, "-", stdin=q)))
            s = Server(db)
            try:
                for _ in range(3):  # readers are kept from one request to the next
                    status, _, got = s.request("POST", "/identify", q)
                    self.assertEqual((status, got), (200, want), indexed)
            finally:
                rc, err = s.stop()
            self.assertEqual(rc, 0)
            note = "matching against every reference"
            self.assertEqual(err.count(note), 0 if indexed else 1, err)
            if not indexed:
                self.assertIn("no candidate index", err)

    def test_reads_page_search_and_stats_as_the_library_commands(self):
        listed = json.loads(vesk("library", "list", "--json", self.f.db))
        status, _, page = self.s.request("GET", "/references?offset=1&limit=2")
        self.assertEqual(status, 200)
        self.assertEqual(page, {"total": 4, "offset": 1, "limit": 2, "references": listed[1:3]})
        status, _, page = self.s.request("GET", "/references")
        self.assertEqual((page["total"], page["limit"], page["references"]), (4, 100, listed))
        status, _, page = self.s.request("GET", "/references?offset=10")
        self.assertEqual((status, page["total"], page["references"]), (200, 4, []))
        found = json.loads(vesk("library", "list", "--json", "--search", "REF3", self.f.db))
        status, _, page = self.s.request("GET", "/references?search=REF3")
        self.assertEqual((page["total"], page["references"]), (1, found))
        for bad in ["limit=0", "limit=1001", "offset=-1", "offset=x"]:
            with self.subTest(bad):
                status, _, err = self.s.request("GET", f"/references?{bad}")
                self.assertEqual(status, 400)
                self.assertIn(bad.split("=")[0], err["error"])
        status, _, stats = self.s.request("GET", "/stats")
        self.assertEqual((status, stats), (200, json.loads(vesk("library", "stats", "--json", self.f.db))))
        status, _, health = self.s.request("GET", "/health")
        self.assertEqual((status, health), (200, {"status": "ok", "references": 4, "writable": False}))


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f = Fixture.make()
        cls.s = Server(cls.f.db, "--max-upload", "1M", "--timeout", "2")

    @classmethod
    def tearDownClass(cls):
        rc, _ = cls.s.stop()
        assert rc == 0, rc

    def test_bad_uploads_are_json_errors_and_the_service_goes_on(self):
        flac = self.f.read(self.f.queries["flac"])
        self.assertLess(len(flac), 1 << 20)
        wav = self.f.read(self.f.path("cut.wav"))
        cases = [
            ("empty", b"", 400, "empty"),
            ("over the limit", self.f.read(self.f.outside), 413, "larger"),
            ("not audio", b"this is a text file, not audio\n" * 100, 400, "not an audio file"),
            ("truncated FLAC", flac[: len(flac) // 2], 400, "truncated"),
            ("truncated WAV", wav[:100000], 400, "truncated"),
            ("WAV header only", wav[:44], 400, ""),
        ]
        for name, body, status, words in cases:
            with self.subTest(name, client="http.client"):
                got_status, _, got = self.s.request("POST", "/identify", body)
                self.assertEqual(got_status, status, got)
                self.assertIn(words, got["error"])
            with self.subTest(name, client="curl"):
                path = self.f.path("upload.bin")
                with open(path, "wb") as f:
                    f.write(body)
                code, got = self.s.curl("--data-binary", f"@{path}", f"{self.s.url}/identify")
                self.assertEqual(code, status, got)
                self.assertIn(words, got["error"])
        status, _, got = self.s.request("POST", "/identify", flac)
        self.assertEqual((status, got["queries"][0]["status"]), (200, "match"))

    def test_a_multipart_upload_without_the_audio_field(self):
        code, got = self.s.curl("-F", f"sound=@{self.f.queries['flac']}", f"{self.s.url}/identify")
        self.assertEqual(code, 400)
        self.assertIn('"audio"', got["error"])

    def test_a_stalled_upload_times_out_with_408(self):
        status, waited, got = stalled_upload(self.s.port, 100000, b"\0" * 1000)
        self.assertEqual(status, 408, got)
        self.assertGreaterEqual(waited, 1.5)
        self.assertIn("--timeout", got["error"])

    def test_unknown_paths_and_ids(self):
        for method, path, status in [("GET", "/nothing", 404), ("GET", "/identify", 404),
                                     ("DELETE", "/references/abc", 404)]:
            with self.subTest(path):
                got_status, _, got = self.s.request(method, path)
                self.assertEqual(got_status, status)
                self.assertIn("error", got)


class Writes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f = Fixture.make()
        cls.db = copy_library(cls.f, "writes.db")
        cls.allowed = cls.f.path("allowed")
        os.mkdir(cls.allowed)
        shutil.copy(cls.f.outside, os.path.join(cls.allowed, "extra.wav"))
        os.symlink(cls.f.outside, os.path.join(cls.allowed, "escape.wav"))
        cls.s = Server(cls.db, "--token-file", cls.f.token_file, "--allow-path", cls.allowed)

    @classmethod
    def tearDownClass(cls):
        rc, err = cls.s.stop()
        assert rc == 0, rc
        assert TOKEN not in err, "the token is never logged"

    def outside_query(self):
        cut = self.f.path("outside-q.ogg")
        if not os.path.exists(cut):
            tool("ffmpeg", "-loglevel", "error", "-ss", "4", "-t", "5", "-i", self.f.outside, "-c:a", "libvorbis", cut)
        return self.f.read(cut)

    def best(self, body):
        status, _, got = self.s.request("POST", "/identify", body)
        self.assertEqual(status, 200)
        a = got["queries"][0]
        return a["status"], a["candidates"][0]["reference"] if a["candidates"] else None

    def test_tokens(self):
        body = self.f.read(self.f.queries["flac"])
        for name, token, status in [("missing", None, 401), ("wrong", "t0ken", 403), ("longer", TOKEN + "x", 403),
                                    ("empty", "", 401)]:
            with self.subTest(name):
                got_status, headers, got = self.s.request("POST", "/references?name=x.flac", body, token=token)
                self.assertEqual(got_status, status)
                self.assertIn("error", got)
                if status == 401:
                    self.assertEqual(headers["WWW-Authenticate"], "Bearer")
                got_status, _, got = self.s.request("DELETE", "/references/1", token=token)
                self.assertEqual(got_status, status)
        self.assertEqual(self.s.request("GET", "/health")[2]["references"], 4)

    def test_a_refused_upload_leaves_the_connection_usable(self):
        # The refusal comes before the body is read: the service says it
        # closes, and a client that keeps its connection goes on.
        conn = http.client.HTTPConnection("127.0.0.1", self.s.port, timeout=30)
        try:
            for _ in range(2):
                conn.request("POST", "/references?name=x.flac", body=self.f.read(self.f.queries["flac"]))
                r = conn.getresponse()
                self.assertEqual((r.status, r.getheader("Connection")), (401, "close"))
                r.read()
                conn.request("GET", "/health")
                r = conn.getresponse()
                self.assertEqual((r.status, json.loads(r.read())["status"]), (200, "ok"))
        finally:
            conn.close()

    def test_add_identify_remove(self):
        q = self.outside_query()
        self.assertEqual(self.best(q)[0], "no match")
        code, added = self.s.curl("-X", "POST", "-H", f"Authorization: Bearer {TOKEN}", "--data-binary",
                                  f"@{self.f.outside}", f"{self.s.url}/references?name=fifth.wav")
        self.assertEqual(code, 201, added)
        ref = added["added"]
        self.assertEqual((ref["name"], ref["path"], ref["channels"]), ("fifth.wav", "upload:fifth.wav", 2))
        self.assertEqual(self.best(q), ("match", "fifth.wav"))
        # The library and its candidate index hold it: the tool finds it
        # through the index without a note that the index is out of date.
        listed = json.loads(vesk("library", "list", "--json", self.db))
        self.assertIn(ref, listed)
        p = subprocess.run([VESK, "identify", "--json", "-l", self.db, "-"], input=q, capture_output=True)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(json.loads(p.stdout)["queries"][0]["candidates"][0]["id"], ref["id"])
        # The same content again is not stored twice.
        status, _, again = self.s.request("POST", "/references?name=other.wav", self.f.read(self.f.outside),
                                          token=TOKEN)
        self.assertEqual((status, again["already"]["id"]), (200, ref["id"]))
        status, _, gone = self.s.request("DELETE", f"/references/{ref['id']}", token=TOKEN)
        self.assertEqual((status, [r["id"] for r in gone["removed"]]), (200, [ref["id"]]))
        self.assertEqual(self.best(q)[0], "no match")
        status, _, err = self.s.request("DELETE", f"/references/{ref['id']}", token=TOKEN)
        self.assertEqual(status, 404)
        self.assertIn(str(ref["id"]), err["error"])
        p = subprocess.run([VESK, "identify", "--json", "-l", self.db, "-"], input=q, capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (1, b""))

    def test_bad_adds(self):
        for name, path, body, status in [
            ("no name", "/references", self.f.read(self.f.outside), 400),
            ("not audio", "/references?name=x.wav", b"not audio at all" * 64, 400),
            ("empty", "/references?name=x.wav", b"", 400),
            ("path and body", "/references?path=" + os.path.join(self.allowed, "extra.wav"), b"RIFF", 400),
        ]:
            with self.subTest(name):
                got_status, _, got = self.s.request("POST", path, body, token=TOKEN)
                self.assertEqual(got_status, status, got)
                self.assertIn("error", got)
        self.assertEqual(self.s.request("GET", "/health")[2]["references"], 4)

    def test_server_side_paths_only_under_the_allowed_folders(self):
        for name, path in [("outside", self.f.outside), ("a link out", os.path.join(self.allowed, "escape.wav")),
                           ("dot-dot", os.path.join(self.allowed, "..", "ref4.wav")),
                           ("library file", self.db)]:
            with self.subTest(name):
                status, _, got = self.s.request("POST", "/references?path=" + path, token=TOKEN)
                self.assertEqual(status, 403, got)
                self.assertIn("--allow-path", got["error"])
        inside = os.path.join(self.allowed, "extra.wav")
        status, _, got = self.s.request("POST", "/references?path=" + inside, token=TOKEN)
        self.assertEqual(status, 201, got)
        self.assertEqual(got["added"]["path"], inside)
        self.assertEqual(self.best(self.outside_query()), ("match", "extra.wav"))
        status, _, _ = self.s.request("DELETE", f"/references/{got['added']['id']}", token=TOKEN)
        self.assertEqual(status, 200)


class ReadOnly(unittest.TestCase):
    def test_without_a_token_every_write_is_refused(self):
        f = Fixture.make()
        s = Server(f.db)
        try:
            status, _, got = s.request("POST", "/references?name=x.wav", f.read(f.outside), token=TOKEN)
            self.assertEqual(status, 403)
            self.assertIn("read-only", got["error"])
            status, _, got = s.request("DELETE", "/references/1", token=TOKEN)
            self.assertEqual(status, 403)
            self.assertEqual(s.request("GET", "/health")[2], {"status": "ok", "references": 4, "writable": False})
        finally:
            self.assertEqual(s.stop()[0], 0)

    def test_the_token_from_the_environment(self):
        f = Fixture.make()
        db = copy_library(f, "env.db")
        s = Server(db, env_token=TOKEN)
        try:
            self.assertEqual(s.request("DELETE", "/references/1", token="nope")[0], 403)
            self.assertEqual(s.request("DELETE", "/references/1", token=TOKEN)[0], 200)
            self.assertEqual(s.request("GET", "/health")[2]["references"], 3)
        finally:
            self.assertEqual(s.stop()[0], 0)

    def test_refuses_to_start_on_a_bad_setting(self):
        f = Fixture.make()
        empty = f.path("empty-token")
        open(empty, "w").close()
        for args in [["--token-file", empty], ["--allow-path", f.path("no-such-dir")], ["--listen", "127.0.0.1"],
                     ["--listen", "127.0.0.1:99999"], ["--max-upload", "lots"], ["--max-clients", "0"]]:
            with self.subTest(args):
                p = subprocess.run([VESK, "serve", "--library", f.db, *args], capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertTrue(p.stderr)
        p = subprocess.run([VESK, "serve", "--library", f.path("missing.db")], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 4, p.stderr)


class Limits(unittest.TestCase):
    def test_sigterm_lets_the_request_in_flight_finish(self):
        f = Fixture.make()
        s = Server(f.db)
        body = f.read(f.queries["flac"])
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        conn.putrequest("POST", "/identify")
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        conn.send(body[:1000])
        time.sleep(0.3)
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(s.proc.poll(), "the service waits for the request in flight")
        conn.send(body[1000:])
        r = conn.getresponse()
        doc = json.loads(r.read())
        self.assertEqual((r.status, doc["queries"][0]["status"]), (200, "match"))
        conn.close()
        rc, err = s.stop()
        self.assertEqual(rc, 0, err)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", s.port), timeout=5).close()

    def test_connections_over_the_limit_get_503(self):
        f = Fixture.make()
        s = Server(f.db, "--max-clients", "2")
        try:
            held = [socket.create_connection(("127.0.0.1", s.port), timeout=10) for _ in range(2)]
            time.sleep(0.2)
            status, headers, got = s.request("GET", "/health")
            self.assertEqual(status, 503)
            self.assertIn("--max-clients", got["error"])
            for c in held:
                c.close()
            deadline = time.monotonic() + 10
            while s.request("GET", "/health")[0] != 200:
                self.assertLess(time.monotonic(), deadline, "the service takes clients again")
                time.sleep(0.1)
        finally:
            self.assertEqual(s.stop()[0], 0)

    def test_parallel_reads_during_writes_see_whole_states(self):
        f = Fixture.make()
        db = copy_library(f, "parallel.db")
        s = Server(db, "--token-file", f.token_file)
        body = f.read(f.queries["mp3"])
        errors, totals = [], []

        def reader():
            for _ in range(6):
                status, _, got = s.request("POST", "/identify", body)
                if status != 200 or got["queries"][0]["candidates"][0]["reference"] != "ref2.wav":
                    errors.append((status, got))
                status, _, page = s.request("GET", "/references")
                if status != 200 or page["total"] != len(page["references"]):
                    errors.append((status, page))
                totals.append(page["total"])

        try:
            threads = [threading.Thread(target=reader) for _ in range(4)]
            for t in threads:
                t.start()
            status, _, added = s.request("POST", "/references?name=five.wav", f.read(f.outside), token=TOKEN)
            self.assertEqual(status, 201)
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertLessEqual(set(totals), {4, 5})
            self.assertEqual(s.request("GET", "/health")[2]["references"], 5)
        finally:
            self.assertEqual(s.stop()[0], 0)


class OpenApi(unittest.TestCase):
    """Every path, method and status docs/openapi.yaml lists is produced by
    a request against a running service, with a body of the documented
    shape; and the service answers nothing the description leaves out."""

    def test_the_description_matches_the_service(self):
        import yaml

        with open(OPENAPI) as fh:
            api = yaml.safe_load(fh)
        f = Fixture.make()
        db = copy_library(f, "openapi.db")
        allowed = f.path("openapi-allowed")
        os.makedirs(allowed, exist_ok=True)
        s = Server(db, "--token-file", f.token_file, "--allow-path", allowed, "--max-upload", "1M",
                   "--timeout", "1")
        flac = f.read(f.queries["flac"])
        stalled = ("stall", None)
        # (path template, method, status): the request that gives it.
        table = {
            ("/health", "get", "200"): ("GET", "/health", None, None),
            ("/stats", "get", "200"): ("GET", "/stats", None, None),
            ("/identify", "post", "200"): ("POST", "/identify?top=2", flac, None),
            ("/identify", "post", "400"): ("POST", "/identify", b"not audio" * 50, None),
            ("/identify", "post", "408"): stalled,
            ("/identify", "post", "413"): ("POST", "/identify", f.read(f.outside), None),
            ("/references", "get", "200"): ("GET", "/references?limit=2&search=ref", None, None),
            ("/references", "get", "400"): ("GET", "/references?limit=5000", None, None),
            ("/references", "post", "201"): ("POST", "/references?name=new.flac", flac, TOKEN),
            ("/references", "post", "200"): ("POST", "/references?name=again.flac", flac, TOKEN),
            ("/references", "post", "400"): ("POST", "/references?name=x", b"", TOKEN),
            ("/references", "post", "401"): ("POST", "/references?name=x", flac, None),
            ("/references", "post", "403"): ("POST", "/references?path=/etc/passwd", None, TOKEN),
            ("/references", "post", "413"): ("POST", "/references?name=big.wav", f.read(f.outside), TOKEN),
            ("/references/{id}", "delete", "200"): ("DELETE", "/references/1", None, TOKEN),
            ("/references/{id}", "delete", "401"): ("DELETE", "/references/2", None, None),
            ("/references/{id}", "delete", "403"): ("DELETE", "/references/2", None, "wrong"),
            ("/references/{id}", "delete", "404"): ("DELETE", "/references/1", None, TOKEN),
        }
        documented = {(p, m, st) for p, ops in api["paths"].items() for m, op in ops.items()
                      for st in op["responses"]}
        self.assertEqual(documented, set(table), "every documented status has its request, and no other")
        try:
            for key in sorted(table, key=list(table).index):
                path, method, status = key
                with self.subTest(key):
                    if table[key] is stalled:
                        got_status, _, body = stalled_upload(s.port, 5000, b"RIFF")
                    else:
                        verb, url, payload, token = table[key]
                        got_status, _, body = s.request(verb, url, payload, token=token)
                    self.assertEqual(str(got_status), status, body)
                    self.check_shape(api, api["paths"][path][method]["responses"][status], body)
        finally:
            self.assertEqual(s.stop()[0], 0)

    def check_shape(self, api, response, body):
        """The body holds the keys its schema requires, recursively through
        objects and the items of arrays."""

        def deref(node):
            while isinstance(node, dict) and "$ref" in node:
                target = api
                for part in node["$ref"].split("/")[1:]:
                    target = target[part]
                node = target
            return node

        response = deref(response)
        schema = deref(response["content"]["application/json"]["schema"])

        def check(schema, value, where):
            schema = deref(schema)
            if schema.get("type") == "object" or "required" in schema:
                self.assertIsInstance(value, dict, where)
                for k in schema.get("required", []):
                    self.assertIn(k, value, where)
                for k, sub in schema.get("properties", {}).items():
                    if k in value and value[k] is not None:
                        check(sub, value[k], f"{where}.{k}")
            elif schema.get("type") == "array":
                self.assertIsInstance(value, list, where)
                for i, v in enumerate(value):
                    check(schema.get("items", {}), v, f"{where}[{i}]")
            elif schema.get("type") == "integer":
                self.assertIsInstance(value, int, where)
            elif schema.get("type") == "number":
                self.assertIsInstance(value, (int, float), where)
            elif schema.get("type") == "string":
                self.assertIsInstance(value, str, where)
            elif schema.get("type") == "boolean":
                self.assertIsInstance(value, bool, where)

        check(schema, body, "body")


if __name__ == "__main__":
    VESK = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
