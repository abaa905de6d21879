"""A small HTTP/1.1 server for the URL tests, on 127.0.0.1 only.

Every mode of tests/conformance/answers.json is served here. It serves the
files of one directory under a path prefix that chooses how
it behaves, and counts the requests it answered and the bytes it wrote
(status lines and headers included), so that the tests can check what a
hash of a URL cost. NAME is taken as it stands in the request line, not
percent-decoded (only /unicode/ decodes), so a file whose name needs
escaping in a URL, a space for one, is not served:

  /files/NAME     byte ranges as a server should: 206 with Content-Range for
                  "bytes=A-B", "bytes=A-" and "bytes=-N", 416 with
                  "bytes */SIZE" for a range that starts at or past the end,
                  200 with the whole body without a Range header
  /norange/NAME   ignores Range and answers 200 with the whole body
  /badstart/NAME  answers 206 but names a range that starts one byte later
                  than the bytes it sends
  /badtotal/NAME  answers 206 with a total size that grows with every request
  /short/NAME     answers 206 with the right headers and one byte too few
                  (the Content-Length it sends matches what it sends)
  /cut/NAME       promises the whole range and closes the connection halfway
  /cutplain/NAME  ignores Range, answers 200 with the whole file's
                  Content-Length and closes the connection halfway
  /twospaces/NAME Content-Range with two spaces after "bytes"
  /tworanges/NAME two equal Content-Range headers
  /norangehdr/NAME
                  206 without Content-Range
  /overlong/NAME  the Content-Range numbers padded with zeros to 20 digits
  /hugetotal/NAME a total of 2^63 in Content-Range
  /ctlrange/NAME  a Content-Range of terminal control sequences
  /empty00/NAME   as /files/, but a 416 names the size as "*/00"
  /badlength/NAME a Content-Length of "12x"
  /longlength/NAME
                  206 that announces and sends one byte more than the range
  /longchunked/NAME
                  206, chunked, with one byte more than the range
  /fakestatus/NAME
                  206 with a header line "HTTP/1.1 200 OK" followed by a
                  Content-Length of 1000 and 1000 bytes
  /gzip/NAME      206 with the range gzip-encoded (Content-Encoding: gzip)
  /gzipwhole/NAME ignores Range: 200 with the whole file gzip-encoded
  /early/NAME     a 103 Early Hints answer before the /files/ answer
  /auth/NAME      as /files/, for Basic alice:s3cret only, else 401
  /unicode/é/NAME
                  as /files/, when the request line has the path
                  percent-encoded as UTF-8
  /unitcase/NAME  Content-Range with the unit in capitals: "BYTES A-B/T"
  /trailer/NAME   a chunked 206 whose trailer holds another Content-Range
  /earlynone/NAME a 103 that carries the Content-Range, then a 206 without
  /dupdiffer/NAME two Content-Range headers that differ in the total
  /duplast/NAME   two Content-Range headers that differ in the total, the
                  right one last
  /longcr/NAME    a Content-Range of 128 characters
  /hugecl/NAME    ignores Range: 200 with a Content-Length of 23 nines
  /pluscl/NAME    a Content-Length of "+N"
  /plusclwhole/NAME
                  ignores Range: 200 with the whole file and a Content-Length
                  of "+SIZE"
  /shortplain/NAME
                  as /files/, but a GET without Range gets only the first
                  1000 bytes, as if the file were another
  /r2plain/NAME   the first request as /files/; later ones get 200 and the
                  whole file
  /other416/NAME  416 "bytes */5" with a body that never ends
  /empty416/NAME  416 "bytes */0" with a body that never ends
  /identity/NAME  as /files/, but 406 without "Accept-Encoding: identity"
  /stall/NAME[?body=N]
                  the headers of a right answer (206, or 200 to a GET
                  without Range), the first N bytes of its body (none
                  without ?body), then no byte
  /silent/NAME    reads the request and never answers
  /drip/NAME?every=S&count=K[&piece=P]
                  a right answer (206, or 200 to a GET without Range) whose
                  first K pieces of P body bytes (one byte without ?piece)
                  come one each S seconds, the rest at once
  /failsecond/NAME
                  the first request as /files/; later ones: a range that
                  ends before the end of the file gets 404 at once, one that
                  reaches the end drips a byte each 0.5 s
  /redirect/MODE/NAME
                  302 to /MODE/NAME
  /elsewhere/MODE/NAME
                  302 to /MODE/NAME on the server's other port: another
                  origin (credentials must not follow)
  /badlocation/NAME
                  302 to "http://[::1"
  /status/CODE    answers with that status and no body
  /MODE/NAME/     as /MODE/NAME, for a path that ends in "/" and so has no
                  last segment
  /               as /files/index
  ?delay=S        after any path: waits S seconds before answering
  /_stats         {"requests": N, "bytes": N, "log": [[path, range], ...],
                  "open": N} as JSON: requests, bytes and log since the
                  last /_reset (range is the Range header or null), and the
                  connections open now (a client that gave up must have
                  closed its own), but for those that asked only for the
                  counts; neither counts itself, and each closes its
                  connection, so that the poller leaves none open for a
                  client to take from its pool
  /_reset         sets the counts and the log to zero

Every answer allows any origin to read it, and a preflight (OPTIONS) is
answered and counted as a request, so that a browser can be tested too.

Run as a program, it prints the port it listens on and a newline, then
serves until standard input closes:  python3 range_server.py DIR
It listens on two ports of 127.0.0.1 (two origins) with the same files and
counts.
As a module: with RangeServer(DIR) as server: server.url("files", "a.bin")
RangeServer(DIR, delay=0.02) waits that many seconds before every counted
answer, in every mode, as a distant server would (the benchmarks of many
URLs).
"""

import base64
import gzip
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 16


class _Counting:
    """The handler's output stream, counting what goes through it."""

    def __init__(self, raw, handler):
        self._raw = raw
        self._handler = handler

    def write(self, data):
        # Counted before it goes out, so that a client that has received an
        # answer never reads counts that miss part of it.
        if self._handler.counted:
            with self._handler.server.lock:
                self._handler.counts.sent += len(data)
        return self._raw.write(data)

    def flush(self):
        self._raw.flush()

    def __getattr__(self, name):
        return getattr(self._raw, name)


_RANGE = re.compile(r"bytes=(\d*)-(\d*)$")


def _parse_range(header, size):
    """(start, end) inclusive, "unsatisfiable", or None for no usable range."""
    m = _RANGE.match(header.strip()) if header else None
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return max(0, size - n), size - 1
    start = int(m.group(1))
    end = size - 1 if m.group(2) == "" else min(int(m.group(2)), size - 1)
    if start >= size or end < start:
        return "unsatisfiable"
    return start, end


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "range-test-server"
    # Headers and a small body go out in separate writes; with Nagle's
    # algorithm the second waits for the client's delayed ACK, about 40 ms
    # on every answer of a kept-alive connection.
    disable_nagle_algorithm = True

    @property
    def counts(self):
        """Where the counts live: the first port's server, for both ports."""
        return getattr(self.server, "shared", self.server)

    def setup(self):
        super().setup()
        self.counted = True
        self.wfile = _Counting(self.wfile, self)
        # Every connection counts as open, from its start until it closes,
        # but for one whose first request asks for the counts (which closes
        # it after the answer).
        self.carried = False
        self.open = True
        with self.server.lock:
            self.counts.open += 1

    def finish(self):
        try:
            super().finish()
        finally:
            self._not_open()

    def _not_open(self):
        with self.server.lock:
            if self.open:
                self.counts.open -= 1
                self.open = False

    def _count(self, path, range_header):
        """Counts a request (lock held) and returns its serial number."""
        self.counts.requests += 1
        if path is not None:
            self.counts.log.append([path, range_header])
        self.carried = True
        return self.counts.requests

    def log_message(self, *args):  # keep test output quiet
        pass

    def end_headers(self):
        # A page of another origin (the browser tests) may read everything.
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges")
        super().end_headers()

    def _wait(self, options=None):
        delay = self.server.delay + float((options or {}).get("delay", ["0"])[0])
        if delay > 0:
            time.sleep(delay)

    def do_OPTIONS(self):
        with self.server.lock:
            self._count(None, None)
        self._wait()
        self._plain(204, headers=[("Access-Control-Allow-Headers", "Range"),
                                  ("Access-Control-Allow-Methods", "GET, HEAD")])

    def _plain(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _send_file(self, path, start, length, limit=None):
        """Writes length bytes from start, or only limit of them."""
        if self.command == "HEAD":
            return
        todo = length if limit is None else min(limit, length)
        with open(path, "rb") as f:
            f.seek(start)
            while todo > 0:
                data = f.read(min(CHUNK, todo))
                if not data:
                    break
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                    return
                todo -= len(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        raw_path, _, query = self.path.partition("?")
        parts = raw_path.split("/")[1:]
        self.counted = parts not in (["_stats"], ["_reset"])
        if not self.counted:
            if not self.carried:
                self._not_open()
            with self.server.lock:
                if parts == ["_reset"]:
                    self.counts.requests = 0
                    self.counts.sent = 0
                    self.counts.log = []
                stats = {"requests": self.counts.requests, "bytes": self.counts.sent,
                         "log": list(self.counts.log), "open": self.counts.open}
            self.close_connection = True
            self._plain(200, json.dumps(stats).encode(),
                        [("Content-Type", "application/json"), ("Connection", "close")])
            return
        with self.server.lock:
            serial = self._count(self.path, self.headers.get("Range"))
        options = urllib.parse.parse_qs(query)
        self._wait(options)
        if raw_path == "/":
            parts = ["files", "index"]
        elif len(parts) == 3 and parts[2] == "":
            parts = parts[:2]
        if len(parts) == 2 and parts[0] == "status" and parts[1].isdigit():
            self._plain(int(parts[1]))
            return
        if len(parts) == 3 and parts[0] == "redirect":
            self._plain(302, headers=[("Location", "/%s/%s" % (parts[1], parts[2]))])
            return
        if len(parts) == 3 and parts[0] == "elsewhere":
            other = "http://127.0.0.1:%d/%s/%s" % (self.server.other_port, parts[1], parts[2])
            self._plain(302, headers=[("Location", other)])
            return
        if len(parts) == 3 and parts[0] == "unicode":
            # The client must send the path percent-encoded as UTF-8.
            if parts[1] != "%C3%A9" and parts[1] != "%c3%a9":
                self._plain(400)
                return
            parts = ["files", parts[2]]
        if len(parts) != 2 or "/" in parts[1] or parts[1] in ("", ".", ".."):
            self._plain(404)
            return
        mode, name = parts
        path = os.path.join(self.server.root, name)
        if mode not in _MODES or not os.path.isfile(path):
            self._plain(404)
            return
        if mode == "silent":
            # Until the client gives up (or a minute has passed).
            self.close_connection = True
            self.connection.settimeout(60)
            try:
                self.rfile.read(1)
            except OSError:
                pass
            return
        if mode == "badlocation":
            self._plain(302, headers=[("Location", "http://[::1")])
            return
        if mode == "auth" and self.headers.get("Authorization") != _AUTH:
            self._plain(401, headers=[("WWW-Authenticate", 'Basic realm="test"')])
            return
        if mode == "identity" and self.headers.get("Accept-Encoding", "").strip() != "identity":
            self._plain(406)
            return
        if mode in ("early", "earlynone"):
            self._informational(mode)
        size = os.path.getsize(path)
        if mode in ("other416", "empty416"):
            self._endless(416, [("Content-Range", "bytes */%d" % (5 if mode == "other416" else 0))])
            return
        if mode == "hugecl":
            self.send_response(200)
            self.send_header("Content-Length", "9" * 23)
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            self._send_file(path, 0, size)
            return
        if mode in ("cutplain", "gzipwhole", "plusclwhole"):
            self._whole(mode, path, size)
            return
        wanted = None if mode == "norange" else _parse_range(self.headers.get("Range"), size)
        if wanted == "unsatisfiable":
            total = "00" if mode == "empty00" and size == 0 else str(size)
            self._plain(416, headers=[("Content-Range", "bytes */" + total)])
            return
        if wanted is None:
            length = min(size, 1000) if mode == "shortplain" else size
            self.send_response(200)
            self.send_header("Accept-Ranges", "none" if mode == "norange" else "bytes")
            self.send_header("Content-Length", str(length))
            if mode in ("stall", "drip"):
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if mode in ("stall", "drip"):
                self._slow(mode, path, 0, length, options)
            else:
                self._send_file(path, 0, length)
            return
        start, end = wanted
        if mode == "r2plain" and start > 0:
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self._send_file(path, 0, size)
            return
        if mode == "failsecond" and start > 0:
            if end < size - 1:
                self._plain(404)
                return
            mode, options = "drip", {"every": ["0.5"], "count": [str(size)]}
        self._partial(mode, path, start, end, size, serial, options)

    def _informational(self, mode):
        extra = b"Content-Range: bytes 0-65535/200003\r\n" if mode == "earlynone" else b""
        self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </x.css>; rel=preload\r\n" + extra + b"\r\n")

    def _endless(self, code, headers):
        """An answer whose body goes on until the client closes (or for a
        minute): a client must judge it by its headers and not read it."""
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        stop = time.monotonic() + 60
        try:
            while time.monotonic() < stop:
                self.wfile.write(b"x" * 4096)
                time.sleep(0.01)
        except OSError:
            pass

    def _whole(self, mode, path, size):
        if mode == "plusclwhole":
            self.send_response(200)
            self.send_header("Content-Length", "+%d" % size)
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            self._send_file(path, 0, size)
            return
        if mode == "gzipwhole":
            with open(path, "rb") as f:
                body = gzip.compress(f.read(), mtime=0)
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        # cutplain: the whole file's length, then half of it and a close.
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self._send_file(path, 0, size, limit=size // 2)

    def _partial(self, mode, path, start, end, size, serial, options):
        """A 206 for bytes start..end, with the fault of the mode."""
        length = end - start + 1
        content_range = ["bytes %d-%d/%d" % (start, end, size)]
        content_length = length
        sent = length
        body = None
        if mode == "badstart":
            content_range = ["bytes %d-%d/%d" % (start + 1, end + 1, size)]
        elif mode == "badtotal":
            content_range = ["bytes %d-%d/%d" % (start, end, size + serial)]
        elif mode == "short":
            content_length = sent = length - 1
        elif mode == "unitcase":
            content_range = ["BYTES %d-%d/%d" % (start, end, size)]
        elif mode in ("earlynone",):
            content_range = []
        elif mode in ("dupdiffer", "duplast"):
            totals = (size, size + 1) if mode == "dupdiffer" else (size + 1, size)
            content_range = ["bytes %d-%d/%d" % (start, end, total) for total in totals]
        elif mode == "longcr":
            value = "bytes %d-%d/%d" % (start, end, size)
            content_range = [value + "0" * (128 - len(value))]
        elif mode == "pluscl":
            content_length = "+%d" % length
        elif mode == "twospaces":
            content_range = ["bytes  %d-%d/%d" % (start, end, size)]
        elif mode == "tworanges":
            content_range = content_range * 2
        elif mode == "norangehdr":
            content_range = []
        elif mode == "overlong":
            content_range = ["bytes %020d-%020d/%020d" % (start, end, size)]
        elif mode == "hugetotal":
            content_range = ["bytes %d-%d/%d" % (start, end, 1 << 63)]
        elif mode == "ctlrange":
            content_range = ["bytes \x1b]0;pwned\x07\x1b[2J"]
        elif mode == "badlength":
            content_length = "12x"
        elif mode == "longlength":
            content_length = sent = length + 1
        elif mode == "gzip":
            with open(path, "rb") as f:
                f.seek(start)
                body = gzip.compress(f.read(length), mtime=0)
            content_length = len(body)
        self.send_response(206)
        self.send_header("Accept-Ranges", "bytes")
        for value in content_range:
            self.send_header("Content-Range", value)
        if mode == "fakestatus":
            # Not a header: a status line where a header belongs.
            self._headers_buffer.append(b"HTTP/1.1 200 OK\r\n")
            content_length = sent = min(1000, length)
        if mode == "gzip":
            self.send_header("Content-Encoding", "gzip")
        if mode in ("longchunked", "trailer"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(content_length))
        if mode in ("cut", "badlength", "fakestatus", "longlength", "longchunked", "stall",
                    "drip", "pluscl", "trailer"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            if body is not None:
                self.wfile.write(body)
            elif mode == "trailer":
                with open(path, "rb") as f:
                    f.seek(start)
                    data = f.read(length)
                self.wfile.write(b"%x\r\n%s\r\n0\r\nContent-Range: bytes 9-9/10\r\n\r\n" % (len(data), data))
            elif mode == "longchunked":
                with open(path, "rb") as f:
                    f.seek(start)
                    data = f.read(length) + b"\0"
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
            elif mode in ("stall", "drip"):
                self._slow(mode, path, start, length, options)
            else:
                self._send_file(path, start, sent, limit=length // 2 if mode == "cut" else None)
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

    def _slow(self, mode, path, start, length, options):
        """The body of a /stall/ or /drip/ answer, after its headers."""
        if self.command == "HEAD":
            return
        try:
            if mode == "stall":
                self._send_file(path, start, length, limit=int(options.get("body", ["0"])[0]))
                self.wfile.flush()
                # Until the client gives up (or a minute has passed).
                self.connection.settimeout(60)
                self.rfile.read(1)
            else:
                self._drip(path, start, length, float(options.get("every", ["0.5"])[0]),
                           int(options.get("count", ["1"])[0]),
                           int(options.get("piece", ["1"])[0]))
        except OSError:
            self.close_connection = True

    def _drip(self, path, start, length, every, count, piece):
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read(length)
        dripped = min(count * piece, len(data))
        for at in range(0, dripped, piece):
            time.sleep(every)
            self.wfile.write(data[at:min(at + piece, dripped)])
            self.wfile.flush()
        if dripped < len(data):
            self.wfile.write(data[dripped:])


_MODES = {"files", "norange", "badstart", "badtotal", "short", "cut", "cutplain", "twospaces",
          "tworanges", "norangehdr", "overlong", "hugetotal", "ctlrange", "empty00",
          "badlength", "longlength", "longchunked", "fakestatus", "gzip", "gzipwhole",
          "early", "auth", "stall", "silent", "drip", "failsecond", "badlocation", "unitcase",
          "trailer", "earlynone", "dupdiffer", "duplast", "longcr", "hugecl", "pluscl",
          "plusclwhole", "r2plain", "other416", "empty416", "identity", "shortplain"}
_AUTH = "Basic " + base64.b64encode(b"alice:s3cret").decode("ascii")


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Batches open many connections at once; the default backlog of 5
    # drops some of them, which then wait for the client's timeout.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that drops the connection once it has what it needs (or
        # once it has seen enough of a wrong answer) is what the fault tests
        # provoke; it is not worth a traceback.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class RangeServer:
    """The server on two free ports of 127.0.0.1, served from threads."""

    def __init__(self, root, delay=0):
        self._httpd = [_Server(("127.0.0.1", 0), _Handler) for _ in range(2)]
        first, second = self._httpd
        first.delay = second.delay = delay
        first.lock = threading.Lock()
        first.requests = 0
        first.sent = 0
        first.log = []
        first.open = 0
        first.root = os.path.abspath(root)
        self.port = first.server_address[1]
        self.other_port = second.server_address[1]
        first.other_port = self.other_port
        # The second port shares the first's files, counts and log.
        for name in ("lock", "root"):
            setattr(second, name, getattr(first, name))
        second.other_port = self.port
        second.shared = first
        self._threads = [threading.Thread(target=h.serve_forever, daemon=True) for h in self._httpd]

    def url(self, *parts):
        return "http://127.0.0.1:%d/%s" % (self.port, "/".join(parts))

    def stats(self):
        """Requests and bytes since the last reset, the log of
        [path, Range header] of each request, and the connections open
        now (see /_stats)."""
        with self._httpd[0].lock:
            h = self._httpd[0]
            return {"requests": h.requests, "bytes": h.sent, "log": list(h.log), "open": h.open}

    def settled_stats(self, timeout=5.0):
        """The counts once they have stopped changing: a transfer that the
        client dropped goes on a little on the server's side."""
        last = self.stats()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.stats()
            if now == last:
                return now
            last = now
        return last

    def reset(self):
        with self._httpd[0].lock:
            self._httpd[0].requests = 0
            self._httpd[0].sent = 0
            self._httpd[0].log = []

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        for h in self._httpd:
            h.shutdown()
            h.server_close()
        for t in self._threads:
            t.join()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: range_server.py DIR")
    with RangeServer(sys.argv[1]) as server:
        print(server.port, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
