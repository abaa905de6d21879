"""Tests of paths read by the binding itself: kelhash.fingerprints(path)
and kelhash.fingerprints_many() over paths, every request.

The oracles: the hashes' definitions (reference.py, reading only the
ranges of a file), the golden values (tests/golden/files.tsv), and the
library's own file functions, whose outcome, a failure above all, is the one to give for
anything that is not a regular file read as planned."""

import os
import threading
import unittest

import kelhash
import reference
from test_kelhash import TempDirCase

NAME, GOLDEN = reference.golden_files()
REQUESTS = {"both": {}, "opensubtitles": {"shooter": False},
            "shooter": {"opensubtitles": False}}


def file_functions(path, request, name=NAME):
    """The outcome of the library's two file functions, called directly
    (the binding's single functions read a regular file themselves), as
    Fingerprints (the one not asked for None), or the exception the first
    one raises."""
    native = kelhash._native
    try:
        encoded = native.path(path)
        return kelhash.Fingerprints(
            native.call(native.lib.kelhash_opensubtitles_file, encoded)
            if request != "shooter" else None,
            native.call(native.lib.kelhash_shooter_file, encoded,
                        native.optional_text(name, "fallback_name"))
            if request != "opensubtitles" else None)
    except Exception as e:
        return e


def definition(path, request, name=NAME):
    """The fingerprints of a file from the hashes' definitions."""
    return kelhash.Fingerprints(
        reference.opensubtitles_of_file(path) if request != "shooter" else None,
        reference.shooter_of_file(path, name) if request != "opensubtitles" else None)


def key(outcome):
    """What must be equal in two outcomes: the value, or the exception's
    type and arguments."""
    if isinstance(outcome, BaseException):
        return type(outcome), outcome.args, str(outcome)
    return outcome


def outcome_of(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return e


class FifoWriter:
    """A FIFO whose writer, until closed, opens it, writes and closes it
    again, so that every open for reading finds a writer (the library's
    file functions wait for one)."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self._stop = False
        self._thread = threading.Thread(target=self._write, daemon=True)
        self._thread.start()

    def _write(self):
        while not self._stop:
            try:
                with open(self.path, "wb") as f:
                    f.write(bytes(100000))
            except OSError:
                pass  # the reader closed first (EPIPE)

    def close(self):
        self._stop = True
        while self._thread.is_alive():
            # A reader of our own lets a writer waiting in open() go on.
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self._thread.join(0.05)
            os.close(fd)


class Files(TempDirCase):
    def sized(self, size, seed=0):
        """A file of size bytes: random, or past 4 MiB sparse with random
        bytes where the hashes read."""
        path = self.dir / f"{size}-{seed}.bin"
        if size <= 1 << 22:
            path.write_bytes(reference.data_of_size(size, seed))
            return path
        with open(path, "wb") as f:
            f.truncate(size)
            for offset in [0, size - 65536] + reference.shooter_offsets(size):
                f.seek(offset)
                f.write(reference.data_of_size(min(65536, size - offset), offset))
        return path


class RegularFiles(Files):
    def test_boundary_and_golden_sizes_every_request(self):
        # The sizes at the edges of the ranges and of the plan's merges, one
        # of 3 MiB and a sparse one of 5 GiB, against the definitions; the
        # golden files against their table.
        sizes = sorted(set(reference.BOUNDARY_SIZES) | {3145733, 5368721465})
        paths = [self.sized(size) for size in sizes] + [g["path"] for g in GOLDEN]
        golden = {g["path"]: g for g in GOLDEN}

        def expected(path, request):
            if path not in golden:
                return definition(path, request)
            g = golden[path]
            return kelhash.Fingerprints(g["opensubtitles"] if request != "shooter" else None,
                                        g["shooter"] if request != "opensubtitles" else None)

        for request, flags in REQUESTS.items():
            want = [expected(p, request) for p in paths]
            if request == "both":
                with self.subTest(request=request, fn="fingerprints"):
                    self.assertEqual([kelhash.fingerprints(p, NAME) for p in paths], want)
            for jobs in (1, 3):
                with self.subTest(request=request, jobs=jobs):
                    got = list(kelhash.fingerprints_many(map(str, paths), jobs=jobs,
                                                         fallback_name=NAME, **flags))
                    self.assertEqual(got, want)

    def test_a_file_that_changes_after_it_is_taken(self):
        # With jobs=2 a file is taken (opened, its ranges advised) before
        # the next one is asked of the iterable, and read after: what it
        # is when read is hashed, as one-by-one would hash it then.
        def grow(path):
            with open(path, "ab") as f:
                f.write(reference.data_of_size(100001, 9))

        changes = {
            "shrinks below its tail": lambda path: os.truncate(path, 70000),
            "shrinks by a byte": lambda path: os.truncate(path, 199999),
            "empties": lambda path: os.truncate(path, 0),
            "grows": grow,
        }
        last = self.sized(9000, seed=1)
        for what, change in changes.items():
            for request, flags in REQUESTS.items():
                with self.subTest(what, request=request):
                    path = self.sized(200000, seed=2)
                    before = definition(path, request)

                    def sources():
                        yield path
                        change(path)
                        yield last

                    got = list(kelhash.fingerprints_many(sources(), jobs=2,
                                                         fallback_name=NAME, **flags))
                    want = [definition(path, request), definition(last, request)]
                    self.assertNotEqual(want[0], before)
                    self.assertEqual(got, want)
                    self.assertEqual(got[0], file_functions(path, request))


class OtherPaths(Files):
    """Whatever is not a regular file read as planned gives exactly what
    the library's file functions give."""

    def test_outcomes_of_the_file_functions(self):
        d = self.dir
        regular = self.sized(100000, seed=3)
        (d / "a directory").mkdir()
        (d / "empty").write_bytes(b"")
        small = self.sized(100, seed=4)
        os.symlink(d / "nowhere", d / "dangling")
        os.symlink(regular, d / "link")
        cases = [("missing", d / "missing", NAME), ("dangling link", d / "dangling", NAME),
                 ("directory", d / "a directory", NAME), ("FIFO", d / "fifo", NAME),
                 ("empty", d / "empty", NAME), ("small, no name", small, None),
                 ("link to a file", d / "link", NAME), ("NUL in the name", "a\0b", NAME)]
        if os.geteuid() != 0:  # root opens anything
            unreadable = self.sized(100000, seed=5)
            unreadable.chmod(0)
            cases.append(("unreadable", unreadable, NAME))
        fifo = FifoWriter(d / "fifo")
        try:
            for what, path, name in cases:
                for request, flags in REQUESTS.items():
                    want = key(file_functions(path, request, name))
                    with self.subTest(what, request=request):
                        if request == "both":
                            self.assertEqual(
                                key(outcome_of(kelhash.fingerprints, path, name)), want)
                        for jobs in (1, 2):
                            got = list(kelhash.fingerprints_many(
                                [path, regular], jobs=jobs, fallback_name=name, **flags))
                            self.assertEqual(key(got[0]), want)
                            self.assertEqual(got[1], definition(regular, request, name))
            failures = {what: file_functions(path, "both", name)
                        for what, path, name in cases}
        finally:
            fifo.close()
        self.assertEqual(key(failures["missing"]),
                         key(kelhash.KelhashError(1, "cannot open file")))
        self.assertIsInstance(failures["FIFO"], kelhash.KelhashError)
        self.assertIsInstance(failures["NUL in the name"], ValueError)
        self.assertEqual(failures["link to a file"], definition(regular, "both"))


class EarlyClose(Files):
    @unittest.skipUnless(os.path.isdir("/proc/self/fd"), "needs /proc/self/fd")
    def test_closing_early_leaves_no_thread_and_no_descriptor(self):
        paths = [self.sized(70000 + i, seed=i) for i in range(20)]
        data = reference.data_of_size(100000, seed=6)
        for sources in (paths, paths[:10] + [data, kelhash.url("http://127.0.0.1:1/")]
                        + paths[10:]):
            with self.subTest(len(sources)):
                threads = set(threading.enumerate())
                fds = sorted(os.listdir("/proc/self/fd"))
                results = kelhash.fingerprints_many(sources, jobs=8, fallback_name=NAME)
                for src, got in zip(sources, results):
                    self.assertEqual(got, definition(src, "both"))
                    if src == paths[2]:
                        break
                self.assertGreater(len(os.listdir("/proc/self/fd")), len(fds))
                results.close()
                self.assertEqual(set(threading.enumerate()), threads)
                self.assertEqual(sorted(os.listdir("/proc/self/fd")), fds)


if __name__ == "__main__":
    unittest.main()
