"""Hostile tests of the paths that fingerprints_many() reads itself: fewer
descriptors than jobs, files replaced after they are taken, a fallback name
callable or a source iterable that raises, generators left unclosed, and
paths of every type, and system files whose size is not what their reads
give.

The oracles: the hashes' definitions (reference.py, reading only the
ranges of a file) and the library's own file functions."""

import concurrent.futures
import gc
import os
import pathlib
import re
import unittest

import kelhash
import reference
from test_files import NAME, Files, definition, file_functions, outcome_of

try:
    import resource
except ImportError:  # not on Windows
    resource = None

HAVE_FDS = os.path.isdir("/proc/self/fd")


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


class Descriptors(Files):
    @unittest.skipUnless(resource is not None and HAVE_FDS, "needs RLIMIT_NOFILE and /proc")
    def test_fewer_descriptors_than_jobs(self):
        # Ten descriptors to spare and jobs=32: the files taken ahead hold
        # them all, and the ones that could not be opened when taken must
        # still hash at their turn, as they do one by one.
        paths = [self.sized(70000 + i, seed=i) for i in range(60)]
        want = [definition(p, "both") for p in paths]
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(open_fds()) + 10, hard))
        try:
            got = list(kelhash.fingerprints_many(paths, jobs=32, fallback_name=NAME))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(got, want)

    @unittest.skipUnless(HAVE_FDS, "needs /proc/self/fd")
    def test_no_descriptor_outlives_the_generator(self):
        # However the generator ends, the files it took are closed.
        paths = [self.sized(70000 + i, seed=i) for i in range(12)]

        def failing():
            yield from paths[:6]
            raise OSError("the listing failed")

        def abandoned():
            results = kelhash.fingerprints_many(paths, jobs=8, fallback_name=NAME)
            self.assertEqual(next(results), definition(paths[0], "both"))
            self.assertGreater(len(open_fds()), len(before))
            del results  # never closed
            gc.collect()

        def raising():
            with self.assertRaisesRegex(OSError, "the listing failed"):
                list(kelhash.fingerprints_many(failing(), jobs=8, fallback_name=NAME))

        for what, run in [("abandoned", abandoned), ("iterable raises", raising)]:
            with self.subTest(what):
                before = open_fds()
                run()
                self.assertEqual(open_fds(), before)


class Raising(Files):
    def test_an_iterable_that_raises_gives_what_it_gave_first(self):
        # The outcomes of the sources given before the failure, then the
        # failure, at every jobs: as when they are taken one at a time.
        paths = [self.sized(70000 + i, seed=i) for i in range(5)]

        def sources():
            yield from paths[:2]
            yield reference.data_of_size(20000, 8)
            yield from paths[2:]
            raise LookupError("no more")

        want = [definition(p, "both") for p in paths[:2]]
        data = reference.data_of_size(20000, 8)
        want.append(kelhash.Fingerprints(reference.opensubtitles(data),
                                         reference.shooter(data, NAME)))
        want += [definition(p, "both") for p in paths[2:]]
        for jobs in (1, 3, 32):
            with self.subTest(jobs=jobs):
                got = []
                with self.assertRaisesRegex(LookupError, "no more"):
                    for outcome in kelhash.fingerprints_many(sources(), jobs=jobs,
                                                             fallback_name=NAME):
                        got.append(outcome)
                self.assertEqual(got, want)

    def test_a_fallback_name_callable_that_raises(self):
        # What it raises is that source's outcome; the others go on, the
        # small ones with their own names.
        small = self.sized(5000, seed=1)
        sources = [self.sized(100000, seed=2), small, str(small),
                   reference.data_of_size(6000, 3), self.sized(9000, seed=4)]
        failure = RuntimeError("no name for this one")

        def name_of(src):
            if isinstance(src, str):
                raise failure
            return f"name {len(bytes(src)) if isinstance(src, bytes) else src.name}"

        data = sources[3]
        want = [definition(sources[0], "both"), definition(small, "both", name_of(small)),
                failure,
                kelhash.Fingerprints(reference.opensubtitles(data),
                                     reference.shooter(data, name_of(data))),
                definition(sources[4], "both")]
        for jobs in (1, 2, 8):
            for request, flags in [("both", {}), ("shooter", {"opensubtitles": False})]:
                with self.subTest(jobs=jobs, request=request):
                    got = list(kelhash.fingerprints_many(sources, jobs=jobs,
                                                         fallback_name=name_of, **flags))
                    self.assertIs(got[2], failure)
                    self.assertEqual(got[:2] + got[3:], [
                        w if request == "both" else kelhash.Fingerprints(None, w.shooter)
                        for w in want[:2] + want[3:]])


class Replaced(Files):
    def test_a_file_replaced_after_it_is_taken(self):
        # A file taken holds its descriptor until its turn: what was taken
        # is hashed whole, never a mix of it and what replaced it, whatever
        # the name now is (or is not).
        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        def directory(path):
            os.unlink(path)
            os.mkdir(path)

        def other_file(path):
            other = path.with_name("other")
            other.write_bytes(reference.data_of_size(300000, 77))
            os.replace(other, path)

        changes = {"renamed over": other_file, "unlinked": os.unlink,
                   "a FIFO now": fifo, "a directory now": directory,
                   "a dangling link now": lambda path: (os.unlink(path),
                                                         os.symlink("nowhere", path))}
        last = self.sized(9000, seed=1)
        for n, (what, change) in enumerate(changes.items()):
            with self.subTest(what):
                path = self.sized(200000, seed=10 + n)
                taken = definition(path, "both")

                def sources():
                    yield path
                    change(path)
                    yield last

                got = list(kelhash.fingerprints_many(sources(), jobs=2, fallback_name=NAME))
                self.assertEqual(got, [taken, definition(last, "both")])


class PathTypes(Files):
    def test_every_type_of_path(self):
        # str and every os.PathLike (bytes from __fspath__ too) name a
        # file; bytes are the data itself, as for fingerprints().
        path = self.sized(150000, seed=5)

        class BytesPath:
            def __fspath__(self):
                return os.fsencode(path)

        raw = os.fsencode(path)
        of_data = kelhash.Fingerprints(reference.opensubtitles(raw),
                                       reference.shooter(raw, NAME))
        file = definition(path, "both")
        cases = [("str", str(path), file), ("pathlib", pathlib.Path(path), file),
                 ("PathLike of bytes", BytesPath(), file), ("bytes", raw, of_data),
                 ("bytearray", bytearray(raw), of_data)]
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                got = list(kelhash.fingerprints_many([c[1] for c in cases], jobs=jobs,
                                                     fallback_name=NAME))
                self.assertEqual(dict(zip([c[0] for c in cases], got)),
                                 {c[0]: c[2] for c in cases})
        for what, src, want in cases:
            with self.subTest(what, fn="fingerprints"):
                self.assertEqual(kelhash.fingerprints(src, NAME), want)


def short_reads(path):
    """Whether path is a regular file whose reads end before its size (a
    /sys attribute says 4096 bytes and holds a few)."""
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            return st.st_size > 0 and len(f.read()) < st.st_size and os.path.isfile(path)
    except OSError:
        return False


def every_form(path, request):
    """The outcome of path by each function that reads it, for request:
    the single ones, fingerprints() and fingerprints_many() (on the calling
    thread, on a thread pool's worker)."""
    flags = {"both": {}, "opensubtitles": {"shooter": False},
             "shooter": {"opensubtitles": False}}[request]
    forms = {"fingerprints_many": list(kelhash.fingerprints_many([path], fallback_name=NAME,
                                                                 **flags))[0]}
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        forms["fingerprints_many on a pool"] = list(kelhash.fingerprints_many(
            [path], executor=pool, fallback_name=NAME, **flags))[0]
    if request == "both":
        forms["fingerprints"] = outcome_of(kelhash.fingerprints, path, NAME)
    elif request == "opensubtitles":
        forms["opensubtitles_hash"] = outcome_of(kelhash.opensubtitles_hash, path)
    else:
        forms["shooter_hash"] = outcome_of(kelhash.shooter_hash, path, NAME)
    return forms


class SystemFiles(unittest.TestCase):
    """Files whose size is not what their reads give are read exactly, as
    the command reads them: one that says 0 bytes and holds more (/proc)
    is hashed as the bytes it gives, read to its end; one whose reads end
    before its size (/sys) is a read error, never hashed with zeros."""

    def test_a_file_whose_size_reads_as_0(self):
        path = "/proc/version"  # its bytes do not change between reads
        if not os.path.isfile(path) or os.stat(path).st_size != 0:
            self.skipTest(f"no {path} whose size reads as 0")
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data)
        want = kelhash.Fingerprints(reference.opensubtitles(data), reference.shooter(data, NAME))
        for request in ("both", "opensubtitles", "shooter"):
            expected = kelhash.Fingerprints(
                want.opensubtitles if request != "shooter" else None,
                want.shooter if request != "opensubtitles" else None)
            for form, got in every_form(path, request).items():
                with self.subTest(form=form, request=request):
                    if form == "opensubtitles_hash":
                        self.assertEqual(got, want.opensubtitles)
                    elif form == "shooter_hash":
                        self.assertEqual(got, want.shooter)
                    else:
                        self.assertEqual(got, expected)

    def test_a_file_whose_reads_end_before_its_size(self):
        paths = [p for p in ("/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum")
                 if short_reads(p)]
        if not paths:
            self.skipTest("no /sys file whose reads end before its size")
        for path in paths:
            size = os.stat(path).st_size
            # The OpenSubtitles hash reads the head, the first 4096 bytes
            # here; the Shooter hash of 8192 bytes or less reads nothing.
            for request in ("both", "opensubtitles"):
                for form, got in every_form(path, request).items():
                    with self.subTest(path, form=form, request=request):
                        self.assertIsInstance(got, kelhash.KelhashError)
                        self.assertEqual(got.args, (1, "read error"))
                        self.assertRegex(str(got.__cause__), "^" + re.escape(
                            f"short read: {size} bytes asked at offset 0, ") + r"\d+ returned$")
            self.assertEqual(kelhash.shooter_hash(path, NAME), reference.shooter(bytes(size), NAME))

    def test_a_device(self):
        # No size at all: the library's file functions give the outcome.
        path = "/dev/null"
        if not os.access(path, os.R_OK):
            self.skipTest(f"no {path}")
        want = file_functions(path, "both")
        self.assertEqual(kelhash.fingerprints(path, NAME), want)
        self.assertEqual(list(kelhash.fingerprints_many([path], fallback_name=NAME)), [want])


if __name__ == "__main__":
    unittest.main()
