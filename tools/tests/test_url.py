"""Tests of the kelhash command on http:// URLs, served from 127.0.0.1 by
tests/http/range_server.py: every row of tests/conformance/answers.json
that applies to the command, and the plan of tests/conformance/plan.json
against the server's request log, through the real command; then what is
the command's own: its output forms for URLs, the results that stand when
others fail, the Shooter name of a URL (and of a path without a last
segment), and a build without libcurl.

Environment, besides test_command.py's: KELHASH_COMMAND_CURL (ON when the
command was built with libcurl) and KELHASH_COMMAND_NOCURL (the command
built from the same source without it).
"""

import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import conformance
import kelhash
import reference
from test_batch import BatchCase
from test_command import ALGORITHMS, CommandCase, parse_blocks, run

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "http"))
from range_server import RangeServer  # noqa: E402

COMMAND = os.environ["KELHASH_COMMAND"]
NOCURL = os.environ["KELHASH_COMMAND_NOCURL"]
HAS_CURL = os.environ.get("KELHASH_COMMAND_CURL", "OFF").upper() in ("ON", "1", "TRUE", "YES")
NO_CURL_REASON = "the command was built without libcurl (KELHASH_WITH_CURL), so it hashes no URLs"
NEEDS_CURL = "URLs need libcurl, which this build of kelhash does not have"

# A fault must be reported at once: a command that downloads a whole large
# body, or waits for a timeout, takes far longer than this.
FAST = 5.0

# The server is on the loopback interface: a proxy from the environment
# must not stand in between.
ENV = {k: v for k, v in os.environ.items()
       if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
ENV["no_proxy"] = "127.0.0.1,localhost"

BIG = 3 << 20
LARGE = (5 << 30) + 12345
# What differs from one run to the next whatever the command does: the
# total of the server's /badtotal/ answers grows with every request it
# serves, and libcurl's connection errors tell the milliseconds they took.
VARYING = [(re.compile(rb"(/badtotal/[^:]*: \w+: bad Content-Range: bytes )[0-9/-]+"), rb"\1N"),
           (re.compile(rb"( after )[0-9]+( ms: )"), rb"\1N\2")]
PLAN_FLAGS = {"opensubtitles": ["--opensubtitles"], "shooter": ["--shooter"],
              "both": ["--opensubtitles", "--shooter"]}
# The request of an answers row, as the command's flags and the results it
# gives; "all" (every result in one call: ranges and a plain GET side by
# side) is the command's alone.
ROW_REQUESTS = {
    "fingerprints": (["--opensubtitles", "--shooter", "--name", conformance.fallback_name()],
                     ["opensubtitles", "shooter"]),
    "md5": (["--md5"], ["md5"]),
    "all": (["--name", conformance.fallback_name()], ["opensubtitles", "shooter", "md5"]),
}


def url_run(*args, **kw):
    return run(*args, env=ENV, **kw)


def run_with(command, *args):
    """Runs another build of the command."""
    return subprocess.run([command, *args], capture_output=True, stdin=subprocess.DEVNULL,
                          env=ENV, timeout=60)


def timed(*args):
    start = time.monotonic()
    r = url_run(*args)
    return r, time.monotonic() - start


def shown(url):
    """A URL as the command shows it: the password of its credentials
    replaced."""
    return re.sub(r"^([a-zA-Z][a-zA-Z0-9+.-]*://[^/@:]*):[^/@]*@", r"\1:***@", url)


def write_sparse(path, size):
    """A file of size bytes, sparse but for a little data at each range
    that a fingerprint reads."""
    with open(path, "wb") as f:
        f.truncate(size)
        for off in (0, *reference.shooter_offsets(size), size - 300):
            f.seek(off)
            f.write(reference.data_of_size(300, seed=off))


def closed_port():
    """A port of 127.0.0.1 on which nothing listens."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_dir = None
_server = None
FILES = {}  # name -> size


def setUpModule():
    global _dir, _server
    if not HAS_CURL:
        return
    _dir = tempfile.TemporaryDirectory(prefix="kelhash-url-")
    root = pathlib.Path(_dir.name)
    # The golden files, which the rows of answers.json name.
    for f in (reference.GOLDEN_DIR / "files").iterdir():
        (root / f.name).symlink_to(f)
    for size in (9, 12285, 131073, BIG):
        name = f"clip-{size}.avi"
        (root / name).write_bytes(reference.data_of_size(size, seed=21))
        FILES[name] = size
    # A file of each size of plan.json.
    for size in sorted({r["size"] for r in conformance.plan_rows()}):
        path = root / f"plan-{size}.bin"
        try:
            if size > BIG:
                write_sparse(path, size)
            else:
                path.write_bytes(reference.data_of_size(size, seed=size))
        except OSError:
            path.unlink(missing_ok=True)
    try:
        write_sparse(root / "large.bin", LARGE)
    except OSError:
        (root / "large.bin").unlink(missing_ok=True)
    _server = RangeServer(root).__enter__()


def tearDownModule():
    if _server is not None:
        _server.__exit__(None, None, None)
    if _dir is not None:
        _dir.cleanup()


class UrlCase(BatchCase):
    def setUp(self):
        super().setUp()
        self.server = _server
        self.root = pathlib.Path(_dir.name)

    def url(self, *parts):
        return self.server.url(*parts)

    def large(self):
        path = self.root / "large.bin"
        if not path.exists():
            self.skipTest(f"no sparse file of {LARGE} bytes here")
        return path

    def lines(self, url, message, algs=("opensubtitles", "shooter")):
        return [re.escape(f"kelhash: {url}: {alg}: ") + message for alg in algs]

    def assert_fails(self, args, lines, stdout=b""):
        """The command fails with exit status 1, quickly, its standard error
        is these lines (regular expressions, matched whole) and its standard
        output is stdout."""
        r, took = timed(*args)
        got = r.stderr.decode("utf-8", "replace").splitlines()
        self.assertEqual(r.returncode, 1, got)
        self.assertEqual(len(got), len(lines), got)
        for line, pattern in zip(got, lines):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertEqual(r.stdout, stdout)
        self.assertLess(took, FAST)
        return r


@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
class AnswerRowsTest(UrlCase):
    """Every row of answers.json that applies to the command, through the
    command: its result, or its failure reported on standard error as
    "kelhash: URL: ALGORITHM: MESSAGE[: CAUSE]" for each result the row's
    request asks for (or those the row names as failing, the others
    printed), with exit status 1."""

    def run_row(self, row):
        url = conformance.url_of(row, self.server.port, self.server.other_port)
        flags, algs = ROW_REQUESTS[row["request"]]
        args = ["--json", *flags]
        for option, value in sorted(row.get("options", {}).items()):
            args += [f"--{option}", str(value)]
        self.server.settled_stats()
        self.server.reset()
        r, took = timed(*args, url)
        return url, algs, r, took

    def test_every_row(self):
        for row in conformance.answer_rows("command"):
            with self.subTest(row=row["name"]):
                url, algs, r, took = self.run_row(row)
                out = r.stdout.decode("utf-8", "replace")
                err = r.stderr.decode("utf-8", "replace")
                conformance.check_texts(self, row, out, err)
                if "max_seconds" in row:
                    self.assertLess(took, row["max_seconds"], row["name"])
                if row["expect"].get("result"):
                    self.assertEqual((r.returncode, err), (0, ""), row["name"])
                    values = json.loads(out)
                    self.assertEqual(values.pop("file"), shown(url))
                    self.assertEqual(sorted(values), sorted(["size", *algs]))
                    conformance.check_result(self, row, values)
                else:
                    self.assertEqual(r.returncode, 1, row["name"])
                    failing = row["expect"].get("failing", algs)
                    standing = [alg for alg in algs if alg not in failing]
                    if standing:
                        values = json.loads(out)
                        self.assertEqual(values.pop("file"), shown(url))
                        self.assertEqual(sorted(values), sorted(["size", *standing]))
                        conformance.check_result(self, row, values)
                    else:
                        self.assertEqual(out, "", row["name"])
                    lines = err.splitlines()
                    self.assertEqual(len(lines), len(failing), err)
                    for alg, line in zip(failing, lines):
                        prefix = f"kelhash: {shown(url)}: {alg}: "
                        self.assertTrue(line.startswith(prefix), line)
                        text = line[len(prefix):]
                        message, cause = text, None
                        if text.startswith("read error: "):
                            message, cause = "read error", text[len("read error: "):]
                        conformance.check_failure(self, row, 1, message, cause)
                if "max_requests" in row:
                    stats = self.server.settled_stats()
                    self.assertLessEqual(stats["requests"], row["max_requests"], stats)


@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
class PlanRowsTest(UrlCase):
    """Every row of plan.json through the command and the server's request
    log: the first request asks for the first 64 KiB, the second round for
    exactly the row's second_round, and the results are those of the file
    read from disk."""

    def test_every_row(self):
        name = conformance.fallback_name()
        for row in conformance.plan_rows():
            size, request = row["size"], row["request"]
            path = self.root / f"plan-{size}.bin"
            with self.subTest(size=size, request=request):
                if not path.exists():
                    self.skipTest(f"no file of {size} bytes here")
                url = self.url("files", path.name)
                self.server.settled_stats()
                self.server.reset()
                r = url_run("--json", "--name", name, *PLAN_FLAGS[request], url)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
                ranges = [rng for _, rng in self.server.settled_stats()["log"]]
                first = conformance.constants()["FIRST_REQUEST"]
                self.assertEqual(ranges[0], f"bytes=0-{first - 1}")
                self.assertEqual(sorted(ranges[1:]),
                                 sorted(f"bytes={o}-{o + n - 1}" for o, n in row["second_round"]))
                want = {"file": url, "size": size}
                if request != "shooter":
                    want["opensubtitles"] = reference.opensubtitles_of_file(path)
                if request != "opensubtitles":
                    want["shooter"] = reference.shooter_of_file(path, name)
                self.assertEqual(json.loads(r.stdout), want)

    def test_second_round_goes_past_the_redirect(self):
        # One redirect for the first round; the ranges after it are asked
        # where it led, not through the redirect once more each.
        url = self.url("redirect", "files", self.large().name)
        self.server.settled_stats()
        self.server.reset()
        r = url_run("--opensubtitles", "--shooter", url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        stats = self.server.settled_stats()
        self.assertLessEqual(stats["requests"], 5, stats)
        self.assertLess(stats["bytes"], 200 << 10, stats)



@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
class BatchUrlTest(UrlCase):
    """URLs in one command, several in flight: at every --jobs, the output,
    messages and exit status of one command per source, the rows of
    answers.json that fail among them and files between them; and each URL
    still asks for its plan's ranges in at most two rounds."""

    def test_answer_rows_at_every_jobs(self):
        groups = {}
        for row in conformance.answer_rows("command"):
            key = (row["request"], tuple(sorted(row.get("options", {}).items())))
            url = conformance.url_of(row, self.server.port, self.server.other_port)
            groups.setdefault(key, []).append(url)
        golden = str(reference.golden_files()[1][0]["path"])
        for (request, options), urls in sorted(groups.items()):
            args = list(ROW_REQUESTS[request][0])
            for option, value in options:
                args += [f"--{option}", str(value)]
            half = len(urls) // 2
            names = [*urls[:half], golden, str(self.dir / "missing"), *urls[half:], golden]
            self.assert_as_one_by_one(args, names, env=ENV)

    def assert_outputs_equal(self, got, want):
        def masked(output):
            out, err, status = output
            for pattern, replacement in VARYING:
                err = pattern.sub(replacement, err)
            return out, err, status
        self.assertEqual(masked(got), masked(want))

    def test_plan_in_two_rounds_at_most(self):
        name = conformance.fallback_name()
        rows = {r["size"]: r for r in conformance.plan_rows() if r["request"] == "both"}
        paths = [self.root / f"plan-{size}.bin" for size in sorted(rows)]
        paths = [p for p in paths if p.exists()]
        urls = [self.url("files", p.name) for p in paths]
        self.server.settled_stats()
        self.server.reset()
        r = url_run("--json", "--jobs", "16", "--opensubtitles", "--shooter", "--name", name,
                    *urls)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
        log = self.server.settled_stats()["log"]
        first = conformance.constants()["FIRST_REQUEST"]
        for path, url, got in zip(paths, urls, map(json.loads, r.stdout.splitlines())):
            size = rows[int(path.stem.split("-")[1])]["size"]
            with self.subTest(size=size):
                ranges = [rng for p, rng in log if p == "/files/" + path.name]
                self.assertEqual(ranges[0], f"bytes=0-{first - 1}")
                self.assertEqual(sorted(ranges[1:]), sorted(
                    f"bytes={o}-{o + n - 1}" for o, n in rows[size]["second_round"]))
                self.assertEqual(got, {"file": url, "size": size,
                                       "opensubtitles": reference.opensubtitles_of_file(path),
                                       "shooter": reference.shooter_of_file(path, name)})


class UrlResultsTest(UrlCase):
    """A URL gives what its file gives, in every form, and the results
    that do not fail are printed."""

    def test_every_form(self):
        for size in (9, 12285, 131073):
            name = f"clip-{size}.avi"
            data = (self.root / name).read_bytes()
            with self.subTest(size=size):
                self.assert_every_form(url_run, self.url("files", name), data, name)

    def test_other_results_are_still_printed(self):
        # Without Range the fingerprints of a large file fail, MD5 of the
        # plain GET stands; a failed operand leaves the next ones alone.
        name = f"clip-{BIG}.avi"
        data = (self.root / name).read_bytes()
        md5 = reference.md5(data)
        url = self.url("norange", name)
        missing = self.url("status", "404")
        ignored = re.escape("server ignored the Range request")
        r = self.assert_fails([url], self.lines(url, ignored),
                              stdout=f"{url}\n  size: {BIG}\n  md5: {md5}\n".encode())
        r = url_run("--json", url, missing, str(self.root / name))
        self.assertEqual(r.returncode, 1)
        self.assertEqual([json.loads(line) for line in r.stdout.splitlines()], [
            {"file": url, "size": BIG, "md5": md5},
            {"file": str(self.root / name), "size": BIG, **self.expected(data, name)}])
        self.assertEqual(len(r.stderr.splitlines()), 5, r.stderr)
        r = url_run("--md5", missing, url)
        self.assertEqual((r.returncode, r.stdout.decode()), (1, f"{md5}  {url}\n"))


@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
class UrlNameTest(UrlCase):
    """The Shooter name of a small file at a URL: the last segment of the
    URL's path, percent-decoded, without query or fragment; --name wins."""

    def small(self, on_disk, data=b"small file"):
        # The server maps a path segment to the file of that very name,
        # percent signs included.
        (self.root / on_disk).write_bytes(data)
        self.addCleanup((self.root / on_disk).unlink)
        return data

    def test_default_and_given_names(self):
        data = self.small("m%C3%A9nage%20x.avi")
        plain = self.small("plain.avi", b"plain")
        nul = self.small("nul%00.avi", b"nul")
        cases = [
            (self.url("files", "m%C3%A9nage%20x.avi"), [], data, "m\u00e9nage x.avi"),
            (self.url("files", "m%C3%A9nage%20x.avi") + "?sig=a/b#part/2", [], data,
             "m\u00e9nage x.avi"),
            (self.url("redirect", "files", "m%C3%A9nage%20x.avi"), [], data, "m\u00e9nage x.avi"),
            (self.url("files", "m%C3%A9nage%20x.avi"), ["--name", "abc"], data, "abc"),
            (self.url("files", "plain.avi"), [], plain, "plain.avi"),
            (self.url("files", "nul%00.avi"), [], nul, "nul%00.avi"),
        ]
        for url, opts, content, name in cases:
            with self.subTest(url=url, opts=opts):
                r = url_run("--shooter", *opts, url)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), f"{reference.shooter(content, name)}  {url}\n")

    def test_name_that_is_not_utf8(self):
        data = self.small("bad%FF.avi")
        url = self.url("files", "bad%FF.avi")
        r = url_run(url)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, f"kelhash: {url}: shooter: invalid UTF-8\n"))
        self.assertEqual(parse_blocks(r.stdout.decode()), [
            (url, {"size": str(len(data)), "opensubtitles": reference.opensubtitles(data),
                   "md5": reference.md5(data)})])


# The large file of PathWithoutNameTest, and the small one it serves at
# paths without a last segment.
BIG_NAMELESS = reference.data_of_size(131073, seed=5)
SMALL_NAMELESS = b"small file"


@unittest.skipUnless(HAS_CURL, NO_CURL_REASON)
class PathWithoutNameTest(UrlCase):
    """A URL whose path has no last segment names no file: a small file
    there needs --name for its Shooter hash, a larger one needs none."""

    @classmethod
    def setUpClass(cls):
        root = pathlib.Path(_dir.name)
        (root / "f.avi").write_bytes(BIG_NAMELESS)
        # A path that ends in "/" gets the file before the slash; the
        # server's root gets "index".
        for name in ("dir", "index"):
            (root / name).write_bytes(SMALL_NAMELESS)

    def test_path_without_a_last_segment(self):
        try:
            kelhash.shooter_hash(bytearray(SMALL_NAMELESS))
            self.fail("a small buffer without a name has a Shooter hash")
        except kelhash.KelhashError as e:
            no_name = e.message
        root = f"http://127.0.0.1:{self.server.port}"
        for url in (self.url("files", "dir/"), self.url("files", "dir/?q=a/b.avi"), root):
            with self.subTest(url=url):
                self.assert_fails(["--shooter", url], [re.escape(
                    f"kelhash: {url}: shooter: {no_name}")])
                r = url_run("--shooter", "--name", "n.avi", url)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(),
                                 f"{reference.shooter(SMALL_NAMELESS, 'n.avi')}  {url}\n")
        # A larger file needs no name.
        url = self.url("files", "f.avi/?big")
        r = url_run("--shooter", url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout.decode(), f"{reference.shooter(BIG_NAMELESS, None)}  {url}\n")



class WithoutCurlTest(CommandCase):
    """The command without libcurl: a URL fails with the message saying so,
    and the files given with it are still hashed. Built from the same
    source as a test program where the command itself has libcurl."""

    def commands(self):
        return [NOCURL] if HAS_CURL else sorted({NOCURL, COMMAND})

    def test_url_needs_libcurl(self):
        f = self.write("f.txt", b"abc")
        url = f"http://127.0.0.1:{closed_port()}/files/a.avi"
        for command in self.commands():
            for opts in ([], ["--md5"], ["--json"]):
                with self.subTest(command=command, opts=opts):
                    r = run_with(command, *opts, url, "HTTPS://example.invalid/b", str(f))
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.decode(),
                                     f"kelhash: {url}: {NEEDS_CURL}\n"
                                     f"kelhash: HTTPS://example.invalid/b: {NEEDS_CURL}\n")
                    out = r.stdout.decode()
                    self.assertNotIn("a.avi", out)
                    self.assertIn(str(f), out)
                    self.assertIn(reference.md5(b"abc"), out)

    def test_help_says_so(self):
        for command in self.commands():
            r = run_with(command, "--help")
            self.assertEqual(r.returncode, 0)
            self.assertIn("URL", r.stdout.decode())
            self.assertIn("need libcurl", r.stdout.decode())


class UrlOperandTest(CommandCase):
    """What counts as a URL."""

    def test_help_mentions_urls(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("FILE|URL", r.stdout.decode())
        self.assertIn("https://", r.stdout.decode())

    def test_file_named_like_a_url(self):
        # "./http://x" is a path (the directory "http:" and its file "x").
        (self.dir / "http:").mkdir()
        (self.dir / "http:" / "x").write_bytes(b"abc")
        r = run("--md5", "./http://x", cwd=self.dir)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout.decode(), f"{reference.md5(b'abc')}  ./http://x\n")


if __name__ == "__main__":
    unittest.main()
