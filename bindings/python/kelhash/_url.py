"""kelhash.url(): an HTTP(S) address with its limits, checked when it is
made. Parsing only: the client that fetches it is _http, which is not
imported until a URL is hashed.

Credentials in the address (``http://user:pass@host/``) are taken out of
it: they are sent as Basic authentication to that origin alone, and
wherever the address is shown the password is ``***``."""

import base64
import math
import re
import string
import urllib.parse
import warnings

from ._errors import shown

DEFAULT_TIMEOUT = 30.0
FINGERPRINTS_DEADLINE = 300.0  # the fingerprints read at most about 200 KiB


class _FunctionDefault:
    """No deadline given: FINGERPRINTS_DEADLINE for the fingerprints, none
    for md5, which reads the whole file."""

    def __repr__(self):
        return "<the function's default>"

    def __reduce__(self):
        return "FUNCTION_DEFAULT"  # the one instance, by name


FUNCTION_DEFAULT = _FunctionDefault()

_URL = re.compile(r"https?://", re.IGNORECASE)


def is_url(text):
    """Whether a str is an http(s) URL rather than a path."""
    return _URL.match(text) is not None


def redacted(address):
    """address with the password of its user information shown as ***."""
    scheme, sep, rest = address.partition("://")
    if not sep:
        return address
    end = len(rest)
    for stop in "/?#":
        i = rest.find(stop)
        if i >= 0:
            end = min(end, i)
    userinfo, at, host = rest[:end].rpartition("@")
    user, colon, _ = userinfo.partition(":")
    if not at or not colon:
        return address
    return f"{scheme}://{user}:***@{host}{rest[end:]}"


def origin(parts):
    """(scheme, host, port) of a urlsplit() result, the port filled in."""
    scheme = parts.scheme.lower()
    return scheme, (parts.hostname or "").lower(), parts.port or (443 if scheme == "https" else 80)


def encode_non_ascii(text):
    """A path or query with every byte outside printable ASCII written as
    %HH of its UTF-8; escapes already there are kept."""
    return urllib.parse.quote(text, safe=string.punctuation, errors="surrogateescape")


def _seconds(value, what, allow_none):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not value > 0 or math.isnan(value):
        raise ValueError(f"{what} must be more than 0 seconds, not {value!r}")
    return float(value)


class URL:
    """An HTTP or HTTPS address to hash; make one with url(). An http(s)
    URL given as a str is made into one with the default limits."""

    __slots__ = ("address", "timeout", "deadline", "_request_address", "_authorization",
                 "_origin")

    def __init__(self, address, *args, timeout=DEFAULT_TIMEOUT, deadline=FUNCTION_DEFAULT):
        if args:
            # URL(address, timeout) was once accepted: keep it working.
            if len(args) > 1:
                raise TypeError(f"URL() takes 1 positional argument besides the address, "
                                f"{len(args)} given")
            warnings.warn("pass the timeout of kelhash.URL() by keyword: timeout=",
                          DeprecationWarning, stacklevel=2)
            timeout = args[0]
        if not isinstance(address, str):
            raise TypeError(f"a URL must be a str, not {type(address).__name__}")
        where = shown(redacted(address))
        try:
            parts = urllib.parse.urlsplit(address)
        except ValueError as e:  # an unclosed [ of an IPv6 address
            raise ValueError(f"the URL {where!r} cannot be parsed: {e}") from None
        if parts.scheme.lower() not in ("http", "https"):
            raise ValueError(f"only http and https URLs can be hashed, not {where!r}")
        if not parts.hostname:
            raise ValueError(f"the URL {where!r} names no host")
        try:
            parts.port  # a port that is not a number from 0 to 65535
        except ValueError as e:
            raise ValueError(f"the URL {where!r} has an invalid port") from e
        self.address = address
        self.timeout = _seconds(timeout, "timeout", allow_none=False)
        self.deadline = (deadline if deadline is FUNCTION_DEFAULT
                         else _seconds(deadline, "deadline", allow_none=True))
        self._authorization = None
        if parts.username is not None or parts.password is not None:
            credentials = "%s:%s" % (urllib.parse.unquote(parts.username or ""),
                                     urllib.parse.unquote(parts.password or ""))
            self._authorization = "Basic " + base64.b64encode(
                credentials.encode("utf-8")).decode("ascii")
        netloc = parts.netloc.rpartition("@")[2]
        self._request_address = urllib.parse.urlunsplit(
            (parts.scheme, netloc, encode_non_ascii(parts.path) or "/",
             encode_non_ascii(parts.query), ""))
        self._origin = origin(parts)

    @property
    def request_address(self):
        """The address requests go to: no user information, the path and
        query percent-encoded."""
        return self._request_address

    def authorization_for(self, address):
        """The Authorization header for a request to address: the URL's
        credentials for its own origin, none for any other."""
        if self._authorization is None or origin(urllib.parse.urlsplit(address)) != self._origin:
            return None
        return self._authorization

    def deadline_for(self, request):
        """The deadline in seconds (or None) of a call: "md5" or a fingerprint."""
        if self.deadline is FUNCTION_DEFAULT:
            return None if request == "md5" else FINGERPRINTS_DEADLINE
        return self.deadline

    def shown(self):
        """The address as messages show it: no password, no control bytes."""
        return shown(redacted(self.address))

    def __repr__(self):
        text = f"kelhash.url({self.shown()!r}, timeout={self.timeout!r}"
        if self.deadline is not FUNCTION_DEFAULT:
            text += f", deadline={self.deadline!r}"
        return text + ")"

    def __reduce__(self):
        # What is needed to make it again, checked again there. The address
        # travels whole, credentials included: a worker must send them.
        return _restore, (self.address, self.timeout, self.deadline)

    def _key(self):
        return self.address, self.timeout, self.deadline

    def __eq__(self, other):
        if not isinstance(other, URL):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self):
        return hash(self._key())


def _restore(address, timeout, deadline):
    return URL(address, timeout=timeout, deadline=deadline)


def url(address, *, timeout=DEFAULT_TIMEOUT, deadline=FUNCTION_DEFAULT):
    """An HTTP(S) address as a source for the hash functions.

    timeout (seconds, default 30) is the longest wait for a byte: a request
    fails once nothing has arrived for that long since the last byte, however
    long the whole transfer takes. deadline (seconds, or None for none) is the
    longest the whole call may take; by default 300 s for the fingerprints,
    none for md5().

    The fingerprints cost at most two round trips: a GET of bytes 0-65535,
    which also gives the size, then one ranged GET per further range needed,
    all sent at once; the first failure aborts the others. A server that
    ignores Range is accepted for a file of at most 65536 bytes (its whole
    answer); for a larger one the hash fails after reading no more than
    65537 bytes. md5() downloads the whole body. Up to 10 redirects are
    followed, by their headers alone; informational (1xx) answers are
    skipped; an answer with a Content-Encoding other than identity is
    refused. Credentials in the address are sent as Basic authentication to
    its origin only. Failures: KelhashError status 1, "read error" (with the
    cause), "server answered HTTP <code>", "server ignored the Range
    request" or "bad Content-Range: <value>" ("(none)" without one)."""
    return URL(address, timeout=timeout, deadline=deadline)
