"""Tests of kelhash.fingerprints_many(): every source's outcome equal to
one-by-one (kelhash.fingerprints and the single functions), failures
included, at several jobs values and on other executors (a process pool,
a Dask cluster), its laziness, and reads that really overlap.

The sources: the golden files (tests/golden, whose values are the oracle
for the ones that hash), a missing file, a directory, a bad name, data, a non-source, the readers
of readers.json, and the URLs of answers.json served by the range server,
failing rows included."""

import concurrent.futures
import itertools
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import conformance
import kelhash
import reference
from range_server import RangeServer
from test_conformance import NAME, Reader, judge

os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN_NAME, GOLDEN = reference.golden_files()
REQUESTS = {"both": {}, "opensubtitles": {"shooter": False},
            "shooter": {"opensubtitles": False}}


def one_by_one(src, request, name=NAME):
    """What the single functions give, as fingerprints_many yields it."""
    try:
        if request == "both":
            return kelhash.fingerprints(src, name)
        if request == "opensubtitles":
            return kelhash.Fingerprints(kelhash.opensubtitles_hash(src), None)
        return kelhash.Fingerprints(None, kelhash.shooter_hash(src, name))
    except Exception as e:
        return e


def key(outcome):
    """What must be equal in two outcomes: the value, or the exception's
    type, arguments and cause (type and text)."""
    if isinstance(outcome, BaseException):
        cause = outcome.__cause__
        return (type(outcome), outcome.args, str(outcome),
                None if cause is None else (type(cause), str(cause)))
    assert type(outcome) is kelhash.Fingerprints, type(outcome)
    return outcome


def reader_sources():
    """A reader of every Python row of readers.json (fingerprints rows)."""
    for row in conformance.reader_rows("python"):
        if row["request"] == "fingerprints":
            data = (reference.GOLDEN_DIR / "files" / row["file"]).read_bytes()
            yield Reader(data, row["size"], row["behaviour"], row.get("holds"))


class Sources(unittest.TestCase):
    """A directory of odd sources beside the golden files, and a range
    server over the golden files."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="kelhash-many-")
        cls.dir = pathlib.Path(cls._dir.name)
        (cls.dir / "a directory").mkdir()
        cls.server = RangeServer(reference.GOLDEN_DIR / "files")
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls._dir.cleanup()

    def local_sources(self):
        paths = [str(f["path"]) for f in GOLDEN]
        return (paths + [pathlib.Path(p) for p in paths[::3]]
                + [str(self.dir / "missing.mkv"), self.dir / "a directory", "bad\0path",
                   b"the data itself " * 1000, 12345])

    def url_sources(self):
        """The URLs of the answers rows, then of the golden files and a
        refused one, and the row of each (None past the rows)."""
        urls, rows = [], []
        for row in conformance.answer_rows("python"):
            if row["request"] == "fingerprints":
                address = conformance.url_of(row, self.server.port, self.server.other_port)
                urls.append(kelhash.url(address, **row.get("options", {})))
                rows.append(row)
        urls += [self.server.url("files", f["path"].name) for f in GOLDEN]
        return urls + ["http://127.0.0.1:1/refused"], rows

    def assertSameOutcomes(self, got, want, sources, rows=()):
        """Equal outcomes; for an answers row, the row's own expectation
        (a server such as /badtotal/ answers each request differently)."""
        self.assertEqual(len(got), len(want))
        for i, (src, g, w) in enumerate(zip(sources, got, want)):
            row = rows[i] if i < len(rows) else None
            if row is None or "/badtotal/" not in row["url"]:
                self.assertEqual(key(g), key(w), repr(src))
            else:
                judge(self, row, *((g, None) if isinstance(g, tuple) else (None, g)))


class EqualToOneByOne(Sources):
    def test_local_sources_every_request_every_jobs(self):
        sources = self.local_sources() + list(reader_sources())
        for request, flags in REQUESTS.items():
            want = [one_by_one(s, request) for s in sources]
            for jobs in (1, 2, 16):
                with self.subTest(request=request, jobs=jobs):
                    got = list(kelhash.fingerprints_many(sources, jobs=jobs,
                                                         fallback_name=NAME, **flags))
                    self.assertSameOutcomes(got, want, sources)
        # The oracle: the golden values, for the files as str and as Path.
        got = list(kelhash.fingerprints_many(sources, fallback_name=GOLDEN_NAME))
        by_path = {str(f["path"]): f for f in GOLDEN}
        checked = 0
        for src, g in zip(sources, got):
            if isinstance(src, (str, os.PathLike)) and str(src) in by_path:
                f = by_path[str(src)]
                self.assertEqual(g, (f["opensubtitles"], f["shooter"]), str(src))
                checked += 1
        self.assertEqual(checked, len(GOLDEN) + len(GOLDEN[::3]))
        # The failures are the library's own (by its file functions).
        outcomes = dict(zip(map(str, sources), got))
        self.assertEqual(key(outcomes[str(self.dir / "missing.mkv")]),
                         key(kelhash.KelhashError(1, "cannot open file")))
        self.assertIsInstance(outcomes["bad\0path"], ValueError)
        self.assertIsInstance(outcomes["12345"], TypeError)

    def test_urls_answers_rows_every_jobs(self):
        sources, rows = self.url_sources()
        want = [one_by_one(s, "both") for s in sources]
        self.assertTrue(any(isinstance(w, kelhash.KelhashError) and w.__cause__ is not None
                            for w in want))
        for jobs in (1, 2, 16):
            with self.subTest(jobs=jobs):
                got = list(kelhash.fingerprints_many(sources, jobs=jobs, fallback_name=NAME))
                self.assertSameOutcomes(got, want, sources, rows)

    def test_a_fallback_name_per_source(self):
        small = [f["path"] for f in GOLDEN if f["size"] <= 8192]
        got = list(kelhash.fingerprints_many(small, fallback_name=lambda p: p.name))
        self.assertEqual(got, [kelhash.fingerprints(p, p.name) for p in small])
        self.assertNotEqual(len({g.shooter for g in got}), 1)

    def test_arguments_refused_at_the_call(self):
        for kwargs, error in [({"jobs": 0}, ValueError), ({"jobs": 1.5}, TypeError),
                              ({"jobs": True}, TypeError),
                              ({"executor": object()}, TypeError),
                              ({"fallback_name": 3}, TypeError),
                              ({"opensubtitles": False, "shooter": False}, ValueError)]:
            with self.subTest(kwargs=kwargs), self.assertRaises(error):
                kelhash.fingerprints_many(iter(()), **kwargs)


class Laziness(unittest.TestCase):
    def test_the_sources_are_taken_no_further_than_jobs_ahead(self):
        taken = []

        def sources():
            for i in itertools.count():
                taken.append(i)
                yield b"%d" % i * 3000

        jobs = 4
        results = kelhash.fingerprints_many(sources(), jobs=jobs, fallback_name=NAME)
        self.assertEqual(taken, [], "nothing is taken before the first result is asked")
        for k in range(1, 30):
            got = next(results)
            self.assertEqual(got, kelhash.fingerprints(b"%d" % (k - 1) * 3000, NAME))
            self.assertLessEqual(len(taken), k + jobs)
        results.close()
        before = len(taken)
        time.sleep(0.05)
        self.assertEqual(len(taken), before, "a closed generator takes no more")
        self.assertLessEqual(before, 29 + jobs)


class Barrier:
    """A reader whose reads wait until `parties` readers are reading at
    once: it hashes only when the reads overlap."""

    def __init__(self, barrier, data):
        self.barrier, self.data, self.size = barrier, data, len(data)

    def read_at(self, offset, n):
        self.barrier.wait()
        return self.data[offset:offset + n]


class Overlap(unittest.TestCase):
    def test_reads_are_in_flight_together(self):
        data = reference.data_of_size(200003, seed=5)
        want = kelhash.fingerprints(data, NAME)
        barrier = threading.Barrier(4, timeout=10)
        got = list(kelhash.fingerprints_many([Barrier(barrier, data) for _ in range(8)],
                                             jobs=4, fallback_name=NAME))
        self.assertEqual(got, [want] * 8)
        # One at a time, the same readers cannot hash: the barrier breaks.
        barrier = threading.Barrier(2, timeout=0.2)
        got = list(kelhash.fingerprints_many([Barrier(barrier, data)], jobs=1,
                                             fallback_name=NAME))
        self.assertIsInstance(got[0].__cause__, threading.BrokenBarrierError)


class Unpicklable(Exception):
    """An exception that cannot be pickled: it holds a lock."""

    def __init__(self, text):
        super().__init__(text)
        self.lock = threading.Lock()


class Pickling(unittest.TestCase):
    def test_url_keeps_its_limits_and_credentials_not_in_repr(self):
        for src in [kelhash.url("http://alice:s3cret@127.0.0.1:9/x", timeout=5, deadline=None),
                    kelhash.url("https://h/x"), kelhash.url("http://h/y", deadline=7)]:
            back = pickle.loads(pickle.dumps(src))
            self.assertEqual(back, src)
            self.assertIs(type(back.deadline), type(src.deadline))
            self.assertEqual(back.authorization_for(back.request_address),
                             src.authorization_for(src.request_address))
            self.assertNotIn("s3cret", repr(back))

    def test_errors_keep_their_cause(self):
        for cause, shown in [(OSError("short read: 1 bytes asked at offset 0, 0 returned"),
                              OSError), (Unpicklable("a reader's own"), OSError),
                             (RuntimeError("reader failed"), RuntimeError), (None, None)]:
            error = kelhash.KelhashError(1, "read error")
            error.__cause__ = cause
            back = pickle.loads(pickle.dumps(error))
            self.assertEqual((type(back), back.status, back.message),
                             (kelhash.KelhashError, 1, "read error"))
            self.assertIs(type(back.__cause__) if cause is not None else None, shown)
            if cause is not None:
                self.assertIn(str(cause), str(back))


class ProcessPool(Sources):
    def test_a_process_pool_gives_the_same_outcomes(self):
        urls, rows = self.url_sources()
        local = self.local_sources() + list(reader_sources())[:6]
        sources = (urls + local + [kelhash.url(self.server.url("auth", "200003.bin")
                                  .replace("http://", "http://alice:s3cret@"))])
        want = [one_by_one(s, "both") for s in sources]
        self.assertIsInstance(want[-1], kelhash.Fingerprints)  # the credentials went along
        import multiprocessing
        with concurrent.futures.ProcessPoolExecutor(
                2, mp_context=multiprocessing.get_context("spawn")) as pool:
            got = list(kelhash.fingerprints_many(sources, executor=pool, jobs=8,
                                                 fallback_name=NAME))
        self.assertSameOutcomes(got, want, sources, rows)


def dask_python():
    """An interpreter that has Dask's distributed: this one, or Debian's."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import distributed"], capture_output=True).returncode == 0:
            return python
    return None


DASK_PYTHON = dask_python()


@unittest.skipIf(DASK_PYTHON is None, "needs Dask's distributed in %s "
                 "(Debian: python3-distributed)" % " or ".join(dict.fromkeys(
                     [sys.executable, "/usr/bin/python3"])))
class DaskCluster(unittest.TestCase):
    def test_a_local_cluster_hashes_urls_and_files(self):
        # Run by the interpreter that has Dask (the module's environment
        # goes along: KELHASH_LIBRARY, PYTHONPATH).
        r = subprocess.run([DASK_PYTHON, str(HERE / "dask_many.py")], capture_output=True,
                           text=True, timeout=600)
        sys.stderr.write(r.stderr[-2000:])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-4000:])
        self.assertIn("400 outcomes equal to one-by-one", r.stdout)


if __name__ == "__main__":
    unittest.main()
