"""The plan: which bytes of a source of a given size the fingerprints
need, merged into as few reads as possible, and the fingerprints computed
from the bytes fetched for it.

A request names the fingerprints wanted: "opensubtitles", "shooter" or
"both". Ranges are (offset, length) pairs everywhere."""

import bisect
import collections

from . import _native

OPENSUBTITLES_RANGE = 65536  # the OpenSubtitles hash reads this much at each end
SHOOTER_BLOCK = 4096         # one Shooter block
SHOOTER_THRESHOLD = 8192     # at or below this size the Shooter hash is the name's
FIRST_REQUEST = 65536        # what a URL's first request asks for, from byte 0

REQUESTS = ("opensubtitles", "shooter", "both")

Fingerprints = collections.namedtuple("Fingerprints", ["opensubtitles", "shooter"])
Fingerprints.__doc__ = "Both fingerprints of one source, as fingerprints() returns them."


def _wants(request):
    if request not in REQUESTS:
        raise ValueError(f"request must be one of {', '.join(REQUESTS)}, not {request!r}")
    return request != "shooter", request != "opensubtitles"


def opensubtitles_ranges(size):
    """The head and the tail, each min(size, OPENSUBTITLES_RANGE) long."""
    m = min(size, OPENSUBTITLES_RANGE)
    return [(0, m), (size - m, m)]


def shooter_ranges(size):
    """The four blocks in the library's order, or none for a size the name
    stands for. A block with fewer than SHOOTER_BLOCK bytes before the end
    is hashed as zeros by the library: it has length 0, nothing is read."""
    if size <= SHOOTER_THRESHOLD:
        return []
    offsets = (SHOOTER_BLOCK, (size // 3) * 2, size // 3, size - SHOOTER_THRESHOLD)
    return [(off, SHOOTER_BLOCK if size - off >= SHOOTER_BLOCK else 0) for off in offsets]


def merge(ranges):
    """The ranges sorted by offset, those that overlap or touch joined and
    empty ones left out."""
    merged = []
    for start, end in sorted((off, off + n) for off, n in ranges if n > 0):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return [(start, end - start) for start, end in merged]


def plan(size, request):
    """The merged ranges a request reads from a source of size bytes."""
    want_opensubtitles, want_shooter = _wants(request)
    ranges = []
    if want_opensubtitles:
        ranges += opensubtitles_ranges(size)
    if want_shooter:
        ranges += shooter_ranges(size)
    return merge(ranges)


def second_round(size, request, have):
    """What a plan still needs when the first have bytes are in hand."""
    return merge([(max(off, have), off + n - max(off, have))
                  for off, n in plan(size, request) if off + n > have])


class Fetched:
    """The bytes read so far, as disjoint pieces at their offsets. A planned
    range may span two pieces (the first response and a later one)."""

    __slots__ = ("_starts", "_pieces")

    def __init__(self):
        self._starts = []
        self._pieces = []

    def add(self, offset, data):
        i = bisect.bisect_right(self._starts, offset)
        self._starts.insert(i, offset)
        self._pieces.insert(i, data)

    def get(self, offset, n):
        end = offset + n
        i = bisect.bisect_right(self._starts, offset) - 1
        if i >= 0:
            # The usual case, a range inside one piece: no join. A whole
            # piece is handed on as it is, without a copy.
            start, data = self._starts[i], self._pieces[i]
            if end <= start + len(data):
                return data if offset == start and n == len(data) else \
                    data[offset - start:end - start]
        parts = []
        pos = offset
        for start, data in zip(self._starts, self._pieces):
            stop = start + len(data)
            if pos >= end:
                break
            if stop <= pos or start >= end:
                continue
            if start > pos:
                break
            parts.append(data[pos - start:min(end, stop) - start])
            pos = min(end, stop)
        if pos != end:  # the plan always covers its ranges; this is a slip of ours
            raise AssertionError(f"bytes {offset}-{end} were not read")
        return b"".join(parts)


def fingerprints_from(fetched, size, request, name):
    """The fingerprints of a request from bytes already fetched (the one
    not asked for is None): the library is called only now, after every
    read, so no read happens under its lock. name is encoded or None."""
    want_opensubtitles, want_shooter = _wants(request)
    opensubtitles = shooter = None
    if want_opensubtitles:
        (h_off, h_len), (t_off, t_len) = opensubtitles_ranges(size)
        opensubtitles = _native.opensubtitles_chunks(fetched.get(h_off, h_len),
                                                     fetched.get(t_off, t_len), size)
    if want_shooter:
        ranges = shooter_ranges(size) or [(0, 0)] * 4
        blocks = [fetched.get(off, n) if n else None for off, n in ranges]
        shooter = _native.shooter_chunks(blocks, size, name)
    return Fingerprints(opensubtitles, shooter)
