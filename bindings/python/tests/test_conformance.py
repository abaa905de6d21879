"""The rows of tests/conformance/ that apply to Python: the plan (through a
reader that records what it is asked, and the test server's log of a URL's
second round), every answer of answers.json served by the range server,
and every Python row of readers.json."""

import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "conformance"))
import conformance  # noqa: E402
import kelhash  # noqa: E402
import reference  # noqa: E402
from range_server import RangeServer  # noqa: E402

# Every server here is on 127.0.0.1: no proxy of the environment in between.
os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"

HOST = "python"
NAME = conformance.fallback_name()
REQUESTS = {
    "opensubtitles": lambda src: kelhash.opensubtitles_hash(src),
    "shooter": lambda src: kelhash.shooter_hash(src, NAME),
    "both": lambda src: kelhash.fingerprints(src, NAME),
}


class RecordingReader:
    """A reader of size zero bytes (sparse: none is stored) that records
    every (offset, n) it is asked for."""

    def __init__(self, size):
        self.size = size
        self.calls = []

    def read_at(self, offset, n):
        self.calls.append([offset, n])
        return bytes(n)


class PlanRows(unittest.TestCase):
    def test_constants(self):
        from kelhash import _plan
        for name, value in conformance.constants().items():
            self.assertEqual(getattr(_plan, name), value, name)

    def test_a_reader_is_asked_the_planned_ranges(self):
        for row in conformance.plan_rows():
            with self.subTest(size=row["size"], request=row["request"]):
                reader = RecordingReader(row["size"])
                REQUESTS[row["request"]](reader)
                self.assertEqual(reader.calls, row["ranges"])

    def test_a_file_is_opened_once_and_read_as_planned(self):
        # fingerprints() of a regular file and fingerprints_many() for each
        # request: one open (even with nothing to read: a file that cannot
        # be opened fails as the library's file function fails) and one
        # os.pread of each planned range. A file of 0 bytes is the
        # library's. The files are sparse: the largest sizes cost nothing.
        requests = [(r, lambda p, r=r: next(kelhash.fingerprints_many(
            [p], fallback_name=NAME, opensubtitles=r != "shooter",
            shooter=r != "opensubtitles"))) for r in REQUESTS]
        requests.append(("both", lambda p: kelhash.fingerprints(p, NAME)))
        calls = []
        real_open, real_pread = os.open, os.pread

        def recording_open(path, *args, **kwargs):
            fd = real_open(path, *args, **kwargs)
            calls.append(("open", os.fsdecode(path), fd))
            return fd

        def recording_pread(fd, n, offset):
            calls.append(("pread", fd, [offset, n]))
            return real_pread(fd, n, offset)

        with tempfile.TemporaryDirectory(prefix="kelhash-plan-") as tmp:
            for row in conformance.plan_rows():
                path = os.path.join(tmp, "%d.bin" % row["size"])
                if not os.path.exists(path):
                    with open(path, "wb") as f:
                        f.truncate(row["size"])
                for request, fn in requests:
                    if request != row["request"]:
                        continue
                    with self.subTest(size=row["size"], request=request, fn=fn):
                        del calls[:]
                        os.open, os.pread = recording_open, recording_pread
                        try:
                            got = fn(path)
                        finally:
                            os.open, os.pread = real_open, real_pread
                        self.assertIsInstance(got, kelhash.Fingerprints)
                        opens = [fd for what, name, fd in calls
                                 if what == "open" and name == path]
                        self.assertEqual(len(opens), 1, calls)
                        reads = [r for what, fd, r in calls if what == "pread"]
                        self.assertEqual(reads, row["ranges"])
                        self.assertTrue(all(fd in opens for what, fd, _ in calls
                                            if what == "pread"))

    def test_a_url_asks_the_second_round(self):
        # The sizes that have a golden file: the server's log holds the
        # Range of every request after the first.
        golden = {f["path"].name for f in reference.golden_files()[1]}
        with RangeServer(reference.GOLDEN_DIR / "files") as server:
            for row in conformance.plan_rows():
                name = "%d.bin" % row["size"]
                if name not in golden:
                    continue
                with self.subTest(size=row["size"], request=row["request"]):
                    server.reset()
                    REQUESTS[row["request"]](server.url("files", name))
                    log = server.settled_stats()["log"]
                    self.assertEqual(log[0][1], "bytes=0-65535")
                    asked = sorted(log[1:], key=lambda entry: int(entry[1][6:].split("-")[0]))
                    want = ["bytes=%d-%d" % (o, o + n - 1) for o, n in row["second_round"]]
                    self.assertEqual([r for _, r in asked], want)


def outcome(fn):
    """(result, None) or (None, KelhashError), and the seconds it took."""
    start = time.monotonic()
    try:
        result, error = fn(), None
    except kelhash.KelhashError as e:
        result, error = None, e
    return result, error, time.monotonic() - start


def judge(test, row, result, error, *shown):
    """The row's expectation of a result or a KelhashError."""
    texts = list(shown)
    if error is not None:
        cause = None if error.__cause__ is None else str(error.__cause__)
        texts += [error.message, cause, str(error), repr(error)]
        conformance.check_failure(test, row, error.status, error.message, cause)
    else:
        test.assertEqual(row["expect"], {"result": True}, "%s: a result" % row["name"])
        if row["request"] == "md5":
            values = {"md5": result}
        else:
            values = {"opensubtitles": result.opensubtitles, "shooter": result.shooter}
        conformance.check_result(test, row, values)
    conformance.check_texts(test, row, *texts)


class AnswerRows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RangeServer(reference.GOLDEN_DIR / "files")
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_every_row(self):
        for row in conformance.answer_rows(HOST):
            with self.subTest(row=row["name"]):
                address = conformance.url_of(row, self.server.port, self.server.other_port)
                src = kelhash.url(address, **row.get("options", {}))
                fn = kelhash.md5 if row["request"] == "md5" else \
                    (lambda src=src: kelhash.fingerprints(src, NAME))
                self.server.settled_stats()
                self.server.reset()
                result, error, seconds = outcome(lambda: fn(src))
                judge(self, row, result, error, repr(src))
                if "max_seconds" in row:
                    self.assertLess(seconds, row["max_seconds"])
                if "max_requests" in row:
                    self.assertLessEqual(self.server.settled_stats()["requests"],
                                         row["max_requests"])

    def test_nothing_outlives_the_first_failure(self):
        # The row's call ends at the 404, and so does the process: no
        # request still dripping holds up the interpreter's exit.
        row = next(r for r in conformance.answer_rows(HOST)
                   if r["name"] == "first-failure-ends-the-call")
        program = textwrap.dedent("""
            import sys, time, kelhash
            start = time.monotonic()
            try:
                kelhash.fingerprints(kelhash.url(sys.argv[1]), "movie.avi")
            except kelhash.KelhashError as e:
                print(e.message, flush=True)
            print(round(time.monotonic() - start, 3), flush=True)
            """)
        address = conformance.url_of(row, self.server.port, self.server.other_port)
        start = time.monotonic()
        r = subprocess.run([sys.executable, "-c", program, address], capture_output=True,
                           text=True, timeout=120)
        exited = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        message, seconds = r.stdout.splitlines()
        self.assertRegex(message, "^(?:%s)$" % row["expect"]["message"])
        self.assertLess(float(seconds), row["max_seconds"])
        self.assertLess(exited, row["max_seconds"] + 2, "the process outlived the call")


class Reader:
    """A reader over data that behaves as a row of readers.json names."""

    def __init__(self, data, size, behaviour, holds=None):
        self.data = data
        self.size = size
        self.behaviour = behaviour
        self.holds = holds
        self.buffer = bytearray()

    def read_at(self, offset, n):
        b = self.behaviour
        if b == "throws":
            raise RuntimeError("reader failed")
        if b == "short":
            n -= 1
        elif b == "long":
            n += 1
        end = min(offset + n, self.holds) if b == "ends-early" else offset + n
        data = self.data[offset:max(offset, end)]
        if b == "returns-text":
            return data.decode("latin-1")
        if b == "reused-buffer":
            self.buffer[:] = data
            return self.buffer
        return data


class ReaderRows(unittest.TestCase):
    def test_every_row(self):
        for row in conformance.reader_rows(HOST):
            with self.subTest(row=row["name"]):
                data = (reference.GOLDEN_DIR / "files" / row["file"]).read_bytes()
                expect = row["expect"]

                def call():
                    reader = Reader(data, row["size"], row["behaviour"], row.get("holds"))
                    if row["request"] == "md5":
                        return kelhash.md5(reader)
                    return kelhash.fingerprints(reader, NAME)

                if "error" in expect:
                    with self.assertRaises(ValueError if expect["error"] == "argument"
                                           else TypeError):
                        call()
                    continue
                result, error, _ = outcome(call)
                judge(self, row, result, error)
                if row["behaviour"] == "throws":
                    # The reader's own exception, chained.
                    self.assertIsInstance(error.__cause__, RuntimeError)


if __name__ == "__main__":
    unittest.main()
