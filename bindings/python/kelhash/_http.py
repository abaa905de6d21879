"""The HTTP(S) client of kelhash.url(): ranged GETs judged on their status
line and headers before any body is used, through urllib (for the
environment's proxies) with http.client underneath.

Imported only when a URL is hashed, so that ``import kelhash`` loads no
network code.

Every call is one _Call: it knows every connection it opened, so that the
first failure (or the deadline) shuts all of them down at once, and it
waits for every thread it started before it returns."""

import functools
import http.client
import re
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from . import _plan
from ._errors import (
    bad_content_range, deadline_passed, long_body, range_ignored, read_error, short_body,
    shown, shown_header, timed_out, unexpected_status,
)
from ._native import INT64_MAX
from ._sources import STREAM_CHUNK, new_md5
from ._url import encode_non_ascii, redacted

_CONTENT_RANGE = re.compile(r"bytes ([0-9]{1,19})-([0-9]{1,19})/([0-9]{1,19})", re.IGNORECASE)
_EMPTY_RANGE = re.compile(r"bytes \*/([0-9]{1,19})", re.IGNORECASE)
_DIGITS = re.compile(r"[0-9]+")
_REDIRECTS = (301, 302, 303, 307, 308)
_MAX_REDIRECTS = 10
_MAX_INTERIM = 16    # informational (1xx) answers skipped before the real one
_MAX_LINE = 65536    # as http.client: the longest header line taken
_MAX_HEADERS = 100
_JOIN_AFTER_ABORT = 2.0  # seconds: a request shut down ends well within this


class _Call:
    """One hash of one URL: its limits, its open connections, and its first
    failure. fail() records the first failure and shuts every connection
    down, which wakes whatever waits on them."""

    def __init__(self, location, request):
        self.url = location
        self.timeout = location.timeout
        self.deadline = location.deadline_for(request)
        self._cond = threading.Condition()
        self._sockets = []
        self.failure = None
        self._timer = None
        if self.deadline is not None:
            self._ends = time.monotonic() + self.deadline
            self._timer = threading.Timer(self.deadline, self._expire)
            self._timer.daemon = True
            self._timer.start()

    def socket_timeout(self):
        """The wait allowed for one byte: the timeout, or what is left of
        the deadline when that is less."""
        if self.deadline is None:
            return self.timeout
        return max(0.001, min(self.timeout, self._ends - time.monotonic()))

    def register(self, sock):
        with self._cond:
            self._sockets.append(sock)
            aborted = self.failure is not None
        if aborted:
            _shut(sock)

    def _expire(self):
        error = read_error()
        error.__cause__ = deadline_passed(self.deadline)
        self.fail(error)

    def fail(self, error):
        with self._cond:
            if self.failure is not None:
                return
            self.failure = error
            sockets = list(self._sockets)
            self._cond.notify_all()
        for sock in sockets:
            _shut(sock)

    def wait(self, predicate):
        """Waits until predicate() or a failure; the failure is raised."""
        with self._cond:
            self._cond.wait_for(lambda: self.failure is not None or predicate())
            if self.failure is not None:
                raise self.failure

    def notify(self):
        with self._cond:
            self._cond.notify_all()

    def run(self, fn, *args):
        """fn(*args) in the calling thread; a failure that the deadline
        caused (by shutting the connection down) is reported as the deadline."""
        try:
            return fn(*args)
        except BaseException:
            failure = self.failure
            if failure is not None:
                raise failure from failure.__cause__
            raise
        finally:
            self.end()

    def end(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer.join()
            self._timer = None


def _shut(sock):
    try:
        sock.shutdown(2)  # SHUT_RDWR: a blocked recv returns at once
    except OSError:
        pass  # closed already


class _Response(http.client.HTTPResponse):
    def _read_status(self):
        """Skips informational answers (103 Early Hints, 102 Processing),
        which http.client does only for 100."""
        for _ in range(_MAX_INTERIM + 1):
            version, status, reason = super()._read_status()
            # 101 would switch protocols, which no request here asks for.
            if not 100 <= status < 200 or status == 101:
                return version, status, reason
            # The headers of an informational answer say nothing of the
            # file (a Content-Range there is not the answer's).
            for _ in range(_MAX_HEADERS + 1):
                line = self.fp.readline(_MAX_LINE + 1)
                if len(line) > _MAX_LINE:
                    raise http.client.LineTooLong("header line")
                if line in (b"\r\n", b"\n", b""):
                    break
            else:
                raise http.client.HTTPException(
                    f"more than {_MAX_HEADERS} headers in an HTTP {status} answer")
        raise http.client.HTTPException(
            f"more than {_MAX_INTERIM} informational answers before the answer")


class _Registered:
    """A connection that tells its call of its socket once it has one."""

    response_class = _Response

    def __init__(self, *args, call, **kwargs):
        super().__init__(*args, **kwargs)
        self._call = call

    def connect(self):
        super().connect()
        self._call.register(self.sock)


class _Opening:
    """A handler whose connections are the call's."""

    connection = None

    def __init__(self, call):
        super().__init__()
        self._call = call

    def _open(self, req):
        return self.do_open(functools.partial(self.connection, call=self._call), req)


class _HTTPConnection(_Registered, http.client.HTTPConnection):
    pass


class _HTTPHandler(_Opening, urllib.request.HTTPHandler):
    connection = _HTTPConnection

    def http_open(self, req):
        return self._open(req)


_https = hasattr(http.client, "HTTPSConnection") and hasattr(urllib.request, "HTTPSHandler")
if _https:
    class _HTTPSConnection(_Registered, http.client.HTTPSConnection):
        pass

    class _HTTPSHandler(_Opening, urllib.request.HTTPSHandler):
        # http.client's default context: certificates and host names
        # checked, as urllib's own handler does by default.
        connection = _HTTPSConnection

        def https_open(self, req):
            return self._open(req)


def _opener(call):
    """HTTP and HTTPS with the environment's proxies, and no other scheme,
    no cookie jar and no authentication of its own. Redirects are not
    urllib's to follow, which reads each redirect's body whole: _get()
    follows them by their headers."""
    opener = urllib.request.OpenerDirector()
    handlers = [urllib.request.ProxyHandler(), urllib.request.UnknownHandler(),
                urllib.request.HTTPDefaultErrorHandler(), urllib.request.HTTPErrorProcessor(),
                _HTTPHandler(call)]
    if _https:
        handlers.append(_HTTPSHandler(call))
    for handler in handlers:
        opener.add_handler(handler)
    return opener


def _header_values(headers, name):
    return [v.strip(" \t") for v in (headers.get_all(name) or [])]


def _content_range(headers):
    """(first, last, total) of the one Content-Range of an answer for a
    satisfied range, each within 64 bits and first <= last < total, or None
    for none, several (which one would the server mean?) or a bad one."""
    values = _header_values(headers, "Content-Range")
    if len(values) != 1:
        return None
    m = _CONTENT_RANGE.fullmatch(values[0])
    if m is None:
        return None
    first, last, total = (int(g) for g in m.groups())
    if total > INT64_MAX or not first <= last < total:
        return None
    return first, last, total


def _is_empty_file_range(headers):
    """Whether a 416's one Content-Range says that the file is empty."""
    values = _header_values(headers, "Content-Range")
    if len(values) != 1:
        return False
    m = _EMPTY_RANGE.fullmatch(values[0])
    return m is not None and int(m.group(1)) == 0


def _invalid_length(headers):
    shown_values = ", ".join(shown_header(v) for v in _header_values(headers, "Content-Length"))
    return OSError(f"invalid Content-Length: {shown_values}")


def _content_length(headers):
    """The Content-Length, or None without one. One that is not plain ASCII
    digits (a sign, "1, 2", a digit of another script that int() would
    take), or two that differ, is a read error: the body's end would be a
    guess. A value above 64 bits comes back as INT64_MAX + 1."""
    values = set(_header_values(headers, "Content-Length"))
    if not values:
        return None
    value = values.pop()
    if values or not _DIGITS.fullmatch(value):
        raise read_error() from _invalid_length(headers)
    value = value.lstrip("0") or "0"
    return int(value) if len(value) <= 19 else INT64_MAX + 1


def _length_of_body(headers):
    """The Content-Length of a body to be read: one above 64 bits is invalid."""
    length = _content_length(headers)
    if length is not None and length > INT64_MAX:
        raise read_error() from _invalid_length(headers)
    return length


def _identity(headers):
    """The bytes hashed are the file's: an encoded body (gzip, br) is
    refused, since decoding it would hash bytes whose ranges the server
    never named."""
    values = _header_values(headers, "Content-Encoding")
    codings = [c.strip() for v in values for c in v.split(",") if c.strip()]
    if any(c.lower() != "identity" for c in codings):
        raise read_error() from OSError(
            "encoded body: Content-Encoding " + ", ".join(shown_header(v) for v in values))


class _Answer:
    """An answer: status, headers, the final URL and its body, read
    through read(n) with every failure a read error."""

    def __init__(self, call, status, raw, address):
        self._call = call
        self.status = status
        self._raw = raw
        self.headers = raw.headers
        self.url = address

    def read(self, n):
        try:
            return self._raw.read(n)
        except TimeoutError as e:
            raise read_error() from _timeout(self._call, e)
        except (OSError, http.client.HTTPException) as e:
            raise read_error() from e

    def read_exactly(self, n, offset):
        try:
            data = self._raw.read(n)
        except http.client.IncompleteRead as e:  # a chunked body cut short
            raise read_error() from short_body(n, offset, len(e.partial))
        except TimeoutError as e:
            raise read_error() from _timeout(self._call, e)
        except (OSError, http.client.HTTPException) as e:
            raise read_error() from e
        if len(data) != n:
            raise read_error() from short_body(n, offset, len(data))
        return data

    def read_range(self, n, offset):
        """The body of a 206 for n bytes at offset: exactly n bytes and
        nothing after them. A Content-Length other than n is refused before
        any of the body is read; without one, a byte past the n is a long
        body."""
        _identity(self.headers)
        length = _length_of_body(self.headers)
        if length is not None and length > n:
            raise read_error() from long_body(n, offset, length)
        if length is not None and length < n:
            raise read_error() from short_body(n, offset, length, "announced")
        data = self.read_exactly(n, offset)
        if length is None and self.read(1):
            raise read_error() from long_body(n, offset)
        return data

    def close(self):
        # Closing drops the connection: the module never keeps one open,
        # so the rest of a body it does not want is never downloaded.
        try:
            self._raw.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _timeout(call, error):
    """The cause for a socket's timeout: the deadline when that is what
    cut the wait short, else no byte for the timeout."""
    if call.failure is not None:
        return call.failure.__cause__
    if call.deadline is not None and call.socket_timeout() <= 0.001:
        return deadline_passed(call.deadline)
    cause = timed_out(call.timeout)
    cause.__cause__ = error
    return cause


def _request(call, opener, address, byte_range):
    """One GET and its _Answer, whatever its status; a failure to get an
    answer is a read error with the underlying error as its cause."""
    # identity: the ranges are of the file's bytes, not of a compressed form.
    headers = {"Accept-Encoding": "identity"}
    if byte_range is not None:
        offset, n = byte_range
        headers["Range"] = "bytes=%d-%d" % (offset, offset + n - 1)
    authorization = call.url.authorization_for(address)
    if authorization is not None:
        headers["Authorization"] = authorization
    try:
        request = urllib.request.Request(address, headers=headers)
        raw = opener.open(request, timeout=call.socket_timeout())
    except urllib.error.HTTPError as e:  # an answer with a status other than 2xx
        return _Answer(call, e.code, e, address)
    except (OSError, http.client.HTTPException, ValueError) as e:
        cause = e
        if isinstance(e, urllib.error.URLError) and isinstance(e.reason, BaseException):
            cause = e.reason  # e.g. ConnectionRefusedError, socket.gaierror, ssl errors
        if isinstance(cause, TimeoutError):
            cause = _timeout(call, cause)
        raise read_error() from cause
    return _Answer(call, raw.status, raw, address)


def _redirect_target(address, location):
    """The absolute URL a Location header sends a request of address to,
    with anything outside printable ASCII percent-encoded (as the bytes the
    server sent) and without user information, which is never taken from a
    server. A Location that is no valid http(s) URL is a read error."""
    try:
        raw = location.strip().encode("latin-1", "replace").decode("utf-8", "surrogateescape")
        parts = urllib.parse.urlsplit(urllib.parse.urljoin(address, encode_non_ascii(raw)))
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"redirect from {redacted(address)} to {shown(redacted(location))}, "
                             "which is not an http or https URL")
        parts.port  # a port that is not a number from 0 to 65535
    except ValueError as e:
        raise read_error() from e
    netloc = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path or "/", parts.query, ""))


def _get(call, opener, address, byte_range=None):
    """Sends a GET (for byte_range, an (offset, length), when given),
    following up to 10 redirects, and returns the last _Answer (its url the
    address that gave it). A redirect is followed by its headers alone: its
    body, which may be of any length, is never read."""
    for _ in range(_MAX_REDIRECTS + 1):
        answer = _request(call, opener, address, byte_range)
        location = answer.headers.get("Location")
        if answer.status not in _REDIRECTS or location is None:
            return answer
        answer.close()
        target = _redirect_target(address, location)
        address = target
    raise read_error() from OSError(
        f"more than {_MAX_REDIRECTS} redirects, from {call.url.shown()}; the last to "
        f"{shown(address)}")


class URLSource:
    def __init__(self, location):
        self._url = location

    def _first(self, call, opener):
        """The first request, FIRST_REQUEST bytes from 0: (size, final URL,
        bytes 0 to min(size, FIRST_REQUEST))."""
        first = _plan.FIRST_REQUEST
        with _get(call, opener, self._url.request_address, (0, first)) as r:
            if r.status == 206:
                parsed = _content_range(r.headers)
                if parsed is None:
                    raise bad_content_range(_header_values(r.headers, "Content-Range"))
                start, last, total = parsed
                if start != 0 or last != min(first, total) - 1:
                    raise bad_content_range(_header_values(r.headers, "Content-Range"))
                return total, r.url, r.read_range(last + 1, 0)
            if r.status == 416:
                # An empty file has no byte 0 to send; the 416's body, if
                # any, is not read.
                if _is_empty_file_range(r.headers):
                    return 0, r.url, b""
                raise unexpected_status(r.status)
            if r.status == 200:
                # The whole file, which is fine as long as it is small: one
                # byte past the head settles it, and the rest is never read.
                length = _content_length(r.headers)
                if length is not None and length > first:
                    raise range_ignored()
                _identity(r.headers)
                body = r.read(first + 1)
                if len(body) > first:
                    raise range_ignored()
                if length is not None and len(body) != length:
                    raise read_error() from short_body(length, 0, len(body))
                return len(body), r.url, body
            raise unexpected_status(r.status)

    @staticmethod
    def _range(call, opener, address, offset, n, total):
        """The n bytes at offset of a file of total bytes, by one request."""
        with _get(call, opener, address, (offset, n)) as r:
            if r.status == 206:
                if _content_range(r.headers) != (offset, offset + n - 1, total):
                    raise bad_content_range(_header_values(r.headers, "Content-Range"))
                return r.read_range(n, offset)
            if r.status == 200:
                raise range_ignored()
            raise unexpected_status(r.status)

    def fingerprints(self, request, name):
        call = _Call(self._url, request)
        return call.run(self._fingerprints, call, request, name)

    def _fingerprints(self, call, request, name):
        opener = _opener(call)
        size, address, head = self._first(call, opener)
        fetched = _plan.Fetched()
        fetched.add(0, head)
        ranges = _plan.second_round(size, request, len(head))
        if len(ranges) == 1:
            offset, n = ranges[0]
            fetched.add(offset, self._range(call, opener, address, offset, n, size))
        elif ranges:
            for (offset, _), data in zip(ranges, self._all_at_once(call, opener, address,
                                                                   ranges, size)):
                fetched.add(offset, data)
        return _plan.fingerprints_from(fetched, size, request, name)

    def _all_at_once(self, call, opener, address, ranges, size):
        """The ranges' bytes, one request each, all sent at once from
        threads of their own. The first failure shuts the other requests
        down and is raised; every thread has ended before this returns
        (one still resolving a name or connecting is a daemon, which
        nothing waits for)."""
        results = [None] * len(ranges)
        done = []

        def work(i, offset, n):
            try:
                results[i] = self._range(call, opener, address, offset, n, size)
            except BaseException as e:
                call.fail(e)
            finally:
                done.append(i)
                call.notify()

        threads = [threading.Thread(target=work, args=(i, offset, n), daemon=True,
                                    name="kelhash-range")
                   for i, (offset, n) in enumerate(ranges)]
        for t in threads:
            t.start()
        try:
            call.wait(lambda: len(done) == len(threads))
        finally:
            ends = time.monotonic() + _JOIN_AFTER_ABORT
            for t in threads:
                t.join(max(0.0, ends - time.monotonic()))
        return results

    def md5(self):
        """A plain GET of the whole body, streamed through MD5."""
        call = _Call(self._url, "md5")
        return call.run(self._md5, call)

    def _md5(self, call):
        with _get(call, _opener(call), self._url.request_address) as r:
            if r.status != 200:
                raise unexpected_status(r.status)
            _identity(r.headers)
            length = _length_of_body(r.headers)
            digest = new_md5()
            total = 0
            while True:
                chunk = r.read(STREAM_CHUNK)
                if not chunk:
                    break
                digest.update(chunk)
                total += len(chunk)
            if length is not None and total != length:
                raise read_error() from short_body(length, 0, total)
            return digest.hexdigest().upper()
