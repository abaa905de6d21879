"""Tests of the command over many sources: whatever --jobs, -r,
--files-from and the progress line do, the results, messages and exit
status are those of hashing each source alone, one command per source, and
the values are those of tests/golden and the reference module. (URLs in a
batch are test_url.py's BatchUrlTest.)
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

import reference
from test_command import ALGORITHMS, TIMEOUT, CommandCase, fifo_fed, run

COMMAND = os.environ["KELHASH_COMMAND"]
JOBS = (1, 2, 16)
FORMS = ([], ["--json"], ["--md5"], ["--opensubtitles", "--shooter"])

# The progress line as the command draws it: a carriage return, the text
# (or none, when it is taken away) and the spaces over a longer one.
PROGRESS = re.compile(rb"\r(kelhash: \d+/\d+ done(, \d+\.\d MiB/s)?)? *")


def fed(fifos, *args, **kw):
    """Runs the command with a writer on the FIFO of fifos (path -> data),
    if any, which writes its data once."""
    assert len(fifos) <= 1
    for path, data in fifos.items():
        return fifo_fed(path, data)(*args, **kw)
    return run(*args, **kw)


def one_by_one(opts, names, fifos=None, **kw):
    """What hashing each source alone gives: the outputs joined in order,
    and the exit status 1 if any run failed."""
    out, err, status = b"", b"", 0
    for name in names:
        r = fed({name: fifos[name]} if fifos and name in fifos else {}, *opts, name, **kw)
        out += r.stdout
        err += r.stderr
        status = max(status, r.returncode)
    return out, err, status


class BatchCase(CommandCase):
    def assert_as_one_by_one(self, opts, names, batch_args=None, jobs=JOBS, input=None,
                             fifos=None, **kw):
        """The command on the names (or on batch_args, which stand for them)
        at every --jobs: the same output, messages and exit status as one
        command per name."""
        want = one_by_one(opts, names, fifos, **kw)
        for j in jobs:
            with self.subTest(opts=opts, jobs=j):
                r = fed(fifos or {}, *opts, "--jobs", str(j),
                        *(names if batch_args is None else batch_args), input=input, **kw)
                self.assert_outputs_equal((r.stdout, r.stderr, r.returncode), want)
        return want

    def assert_outputs_equal(self, got, want):
        self.assertEqual(got, want)


class MixedSourcesTest(BatchCase):
    """Golden files, a missing file, a directory without -r, a FIFO, names
    with control bytes and standard input, in one batch."""

    def test_every_form_at_every_jobs(self):
        name, golden = reference.golden_files()
        goods = [str(g["path"]) for g in golden]
        odd = self.write(b"odd\x01\x1b[2J\nname\\.avi", reference.data_of_size(70000, seed=4))
        fifos = {}
        if hasattr(os, "mkfifo"):
            fifo = self.dir / "fifo"
            os.mkfifo(fifo)
            fifos[str(fifo)] = reference.data_of_size(150001, seed=5)
        names = [*goods[:3], str(self.dir / "missing.bin"), str(self.dir), str(odd), *fifos,
                 *goods[3:]]
        for opts in FORMS:
            out, err, status = self.assert_as_one_by_one(["--name", name, *opts], names,
                                                         fifos=fifos)
            self.assertEqual(status, 1)
            self.assertIn(b"missing.bin: cannot open file", err)
            if opts == ["--json"]:
                got = {o["file"]: o for o in map(json.loads, out.splitlines())}
                for g in golden:
                    self.assertEqual(got[str(g["path"])],
                                     {"file": str(g["path"]), "size": g["size"],
                                      **{a: g[a] for a in ALGORITHMS}})
                for path, data in fifos.items():
                    self.assertEqual(got[path]["md5"], reference.md5(data))
                self.assertEqual(len(got), len(golden) + 1 + len(fifos))

    def test_standard_input_in_a_batch(self):
        data = reference.data_of_size(90000, seed=6)
        a = str(self.write("a.bin", b"abc"))
        r = run("--json", "--jobs", "16", a, "-", a, input=data)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual([json.loads(line) for line in r.stdout.splitlines()],
                         [{"file": a, "size": 3, **self.expected(b"abc", "a.bin")},
                          {"file": "-", "size": len(data), **self.expected(data, "-")},
                          {"file": a, "size": 3, **self.expected(b"abc", "a.bin")}])


def walked(top):
    """The files -r gives for a directory, by the rule itself: names in byte
    order, directories walked where they sort, symbolic links to
    directories and anything but a regular file left out."""
    found = []
    for entry in sorted(os.listdir(os.fsencode(top))):
        path = os.path.join(os.fsencode(top), entry)
        if os.path.isdir(path) and not os.path.islink(path):
            found += walked(path)
        elif os.path.isfile(path):  # a regular file, or a link to one
            found.append(path)
    return found


@unittest.skipUnless(hasattr(os, "symlink") and hasattr(os, "mkfifo"), "needs links and FIFOs")
class RecursiveTest(BatchCase):
    """-r over a tree with a symbolic link to a directory, a link to a file,
    a dangling link, a FIFO, an empty directory and names with control
    bytes and bytes that are not UTF-8."""

    def setUp(self):
        super().setUp()
        top = self.dir / "tree"
        (top / "sub" / "deeper").mkdir(parents=True)
        (top / "empty").mkdir()
        (top / "b.bin").write_bytes(reference.data_of_size(12285, seed=1))
        (top / "A.bin").write_bytes(b"abc")
        (top / "sub" / "x.bin").write_bytes(reference.data_of_size(131073, seed=2))
        (top / "sub" / "deeper" / "y").write_bytes(b"")
        ctl = os.path.join(os.fsencode(top / "sub"), b"ctl\x07\n\xff.bin")
        with open(ctl, "wb") as f:
            f.write(reference.data_of_size(9000, seed=3))
        os.symlink(top / "sub", top / "link-to-dir")
        os.symlink(top / "b.bin", top / "c-link-to-file")
        os.symlink(top / "nowhere", top / "dangling")
        os.mkfifo(top / "sub" / "fifo")
        self.top = top

    def test_walk_order_and_results(self):
        files = walked(self.top)
        self.assertEqual([os.path.relpath(f, os.fsencode(self.top)) for f in files],
                         [b"A.bin", b"b.bin", b"c-link-to-file", b"sub/ctl\x07\n\xff.bin",
                          b"sub/deeper/y", b"sub/x.bin"])
        for opts in FORMS:
            self.assert_as_one_by_one(["-r", *opts], [os.fsdecode(f) for f in files],
                                      batch_args=[str(self.top)])
        r = run("-r", "--json", str(self.top))
        got = [json.loads(line) for line in r.stdout.splitlines()]
        for obj, path in zip(got, files):
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(obj["md5"], reference.md5(data))
            self.assertEqual(obj["opensubtitles"], reference.opensubtitles(data))

    def test_operands_next_to_directories(self):
        # A directory operand without -r fails as it always did; with -r,
        # a file operand is hashed, and a link to a directory named as an
        # operand is walked, since it was named.
        a = str(self.top / "A.bin")
        files = [os.fsdecode(f) for f in walked(self.top / "sub")]
        self.assert_as_one_by_one([], [a, str(self.top / "sub"), a])
        self.assert_as_one_by_one(["-r"], [a, *files, a],
                                  batch_args=[a, str(self.top / "sub"), a])
        linked = [os.path.join(str(self.top / "link-to-dir"), os.path.relpath(f, self.top / "sub"))
                  for f in files]
        self.assert_as_one_by_one(["-r"], linked, batch_args=[str(self.top / "link-to-dir")],
                                  jobs=(16,))


class UnreadableDirectoryTest(BatchCase):
    """-r over a tree with a subdirectory that its user may not read: that
    directory fails as it fails named alone, and the files around it are
    still hashed, in their order. Root reads any directory, so as root the
    command runs as nobody (uid and gid 65534, no other groups)."""

    def test_unreadable_subdirectory(self):
        who = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        top = self.dir / "tree"
        (top / "locked").mkdir(parents=True)
        (top / "sub").mkdir()
        (top / "locked" / "in.bin").write_bytes(b"not to be read")
        (top / "A.bin").write_bytes(b"abc")
        (top / "sub" / "x.bin").write_bytes(reference.data_of_size(131073, seed=7))
        (top / "z.bin").write_bytes(reference.data_of_size(9000, seed=8))
        # The temporary directory is its owner's alone; nobody must reach the
        # tree.
        os.chmod(self.dir, 0o755)
        os.chmod(top / "locked", 0)
        try:
            self.check_unreadable(top, who)
        finally:
            os.chmod(top / "locked", 0o755)

    def check_unreadable(self, top, who):
        locked = str(top / "locked")
        try:
            probe = subprocess.run(["ls", locked], capture_output=True, **who)
        except (OSError, subprocess.SubprocessError) as e:
            self.skipTest(f"cannot run a program as an unprivileged user here: {e}")
        if probe.returncode == 0:
            self.skipTest("this user may read a directory of mode 000")
        # The build may lie where that user cannot go (a clone in root's home).
        try:
            reach = subprocess.run([COMMAND, "--version"], capture_output=True, **who)
            failed = reach.returncode != 0 and reach.stderr.decode(errors="replace").strip()
        except OSError as e:
            failed = str(e)
        if failed:
            self.skipTest(f"the unprivileged user cannot run {COMMAND}: {failed}")
        # The message of the directory named alone.
        alone = run("-r", locked, **who)
        self.assertEqual((alone.returncode, alone.stdout), (1, b""))
        self.assertIn(locked.encode(), alone.stderr)
        files = [str(top / "A.bin"), str(top / "sub" / "x.bin"), str(top / "z.bin")]
        names = [files[0], locked, *files[1:]]
        for opts in FORMS:
            out, err, status = self.assert_as_one_by_one(["-r", *opts], names,
                                                         batch_args=[str(top)], **who)
            self.assertEqual((status, err), (1, alone.stderr))
        r = run("-r", "--json", str(top), **who)
        self.assertEqual((r.returncode, r.stderr), (1, alone.stderr))
        got = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([(o["file"], o["md5"]) for o in got],
                         [(f, reference.md5(pathlib.Path(f).read_bytes())) for f in files])


class FilesFromTest(BatchCase):
    """--files-from, one name a line or NUL-terminated, from a file or from
    standard input; the names are operands like any other."""

    def setUp(self):
        super().setUp()
        self.names = [str(self.write(f"f{i}.bin", reference.data_of_size(20000 * i, seed=i)))
                      for i in range(4)]
        self.odd = os.fsdecode(os.path.join(os.fsencode(self.dir), b"line\nbreak\x1b.bin"))
        with open(self.odd, "wb") as f:
            f.write(b"odd")
        self.missing = str(self.dir / "missing")

    def test_newline_and_nul_lists(self):
        lines = [self.names[0], self.missing, *self.names[1:], str(self.dir)]
        listed = self.dir / "list"
        listed.write_bytes(b"".join(os.fsencode(n) + b"\n" for n in lines) + b"\n")
        for opts in ([], ["--md5"]):
            self.assert_as_one_by_one(opts, lines, batch_args=["--files-from", str(listed)])
        nul = [*self.names, self.odd]
        data = b"".join(os.fsencode(n) + b"\0" for n in nul)
        self.assert_as_one_by_one(["--md5"], nul, batch_args=["--files-from", "-", "-0"],
                                  input=data)
        # Without a terminator after the last name, and between operands,
        # where the option stands.
        (self.dir / "list0").write_bytes(data[:-1])
        self.assert_as_one_by_one(
            ["--json"], [self.names[0], *nul, self.names[1]],
            batch_args=[self.names[0], "--null", f"--files-from={self.dir / 'list0'}",
                        self.names[1]])

    @unittest.skipUnless(shutil.which("find"), "no find here")
    def test_find_print0(self):
        found = subprocess.run(["find", str(self.dir), "-type", "f", "-print0"],
                               capture_output=True, check=True, timeout=TIMEOUT).stdout
        names = [os.fsdecode(n) for n in found.split(b"\0") if n]
        self.assertIn(self.odd, names)
        self.assert_as_one_by_one(["--json"], names, batch_args=["--files-from", "-", "-0"],
                                  input=found)

    def test_missing_list(self):
        r = run("--files-from", self.missing, self.names[1])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), f"kelhash: {self.missing}: cannot open file list: "
                                            f"{os.strerror(2)}\n")
        self.assertEqual(r.stdout.decode().splitlines()[0], self.names[1])


class ProgressTest(BatchCase):
    """The progress line: drawn on a terminal, or with --progress; never
    otherwise, and never in the way of a message."""

    def setUp(self):
        super().setUp()
        self.names = [str(self.write(f"p{i}.bin", reference.data_of_size(70000, seed=i)))
                      for i in range(3)]
        self.names.insert(1, str(self.dir / "missing"))

    def test_forced_and_off_when_not_a_terminal(self):
        want_out, want_err, _ = one_by_one(["--md5"], self.names)
        for opts, drawn in ([], False), (["--progress"], True), (["--no-progress"], False), \
                           (["--no-progress", "--progress"], True):
            with self.subTest(opts=opts):
                r = run("--md5", *opts, *self.names)
                self.assertEqual((r.returncode, r.stdout), (1, want_out))
                self.assertEqual(PROGRESS.sub(b"", r.stderr), want_err)
                self.assertEqual(b"kelhash: 4/4 done, " in r.stderr, drawn, r.stderr)
        r = run("--progress", "--shooter", *self.names)
        self.assertIn(b"kelhash: 4/4 done", r.stderr)
        self.assertNotIn(b"MiB/s", r.stderr)

    @unittest.skipUnless(sys.platform.startswith("linux"), "pty semantics of Linux")
    def test_terminal(self):
        import pty
        want_out, want_err, _ = one_by_one(["--md5"], self.names)
        for opts, drawn in ([], True), (["--no-progress"], False):
            with self.subTest(opts=opts):
                master, slave = pty.openpty()
                try:
                    p = subprocess.Popen([COMMAND, "--md5", *opts, *self.names],
                                         stdout=subprocess.PIPE, stderr=slave,
                                         stdin=subprocess.DEVNULL)
                    os.close(slave)
                    slave = None
                    seen = b""
                    while True:
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:  # EIO: the command closed its end
                            break
                        if not chunk:
                            break
                        seen += chunk
                    out = p.stdout.read()
                    p.stdout.close()
                    self.assertEqual(p.wait(TIMEOUT), 1)
                finally:
                    os.close(master)
                    if slave is not None:
                        os.close(slave)
                self.assertEqual(out, want_out)
                seen = seen.replace(b"\r\n", b"\n")  # the terminal's own line ends
                self.assertEqual(PROGRESS.sub(b"", seen), want_err)
                self.assertEqual(b"kelhash: 4/4 done" in seen, drawn, seen)


class JobsOptionTest(CommandCase):
    def test_invalid_jobs(self):
        f = str(self.write("f", b"abc"))
        for value in ("0", "-1", "x", "1025", "2x", "", " 3"):
            with self.subTest(value=value):
                r = run("--jobs", value, f)
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertIn(f"invalid jobs '{value}': give a whole number from 1 to 1024",
                              r.stderr.decode())
        r = run(f, "--jobs")
        self.assertEqual(r.returncode, 2)
        self.assertIn("'--jobs'", r.stderr.decode())
        r = run("--jobs=1024", f)
        self.assertEqual((r.returncode, r.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
