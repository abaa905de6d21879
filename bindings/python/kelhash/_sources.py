"""Sources read by ranges: readers (size and read_at) and seekable binary
file objects. URLs are one more range source, with the same interface, in
_http (above this module, imported only when a URL is hashed).

Each source gives ``fingerprints(request, name)`` from one plan and
``md5()`` of all its bytes. A source is read exactly: a read that returns
other than the bytes asked for is a read error, never a hash.

A local file's fingerprints are read here too, by path_fingerprints(): one
open and one os.pread per merged range of the plan, outside the library's
lock. A regular file is read exactly, as any other source: one whose reads
end before its size (a /sys attribute says 4096 bytes and holds a few, a
file shrank as it was read) is a read error, never hashed with zeros for
the bytes it lacks. One whose size reads as 0 (/proc) is read to its end
and hashed as the bytes it gave, as a pipe would be. For anything else (not
a regular file, not openable, changed since it was planned) the caller goes
to the library's file functions, whose outcome (a failure above all) is the
one to give."""

import io
import operator
import os
import stat

from . import _plan
from ._errors import KelhashError, mismatch, read_error, short_read
from ._native import INT64_MAX

STREAM_CHUNK = 1 << 20  # how much MD5 reads at a time


def new_md5():
    import hashlib  # only MD5 needs it, and it is slow to import
    try:
        return hashlib.md5(usedforsecurity=False)  # a checksum here, allowed under FIPS
    except TypeError:  # Python 3.8
        return hashlib.md5()


def _exact(data, offset, n):
    """The n bytes a read returned at offset, copied (a reader may reuse its
    buffer), or the read error: anything but exactly n bytes is one. What
    is not bytes at all (a str) is the reader's slip, a TypeError."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"read_at returned {type(data).__name__}, not a bytes-like "
                        "object") from None
    with view:
        got = view.nbytes
        if got != n:
            raise read_error() from mismatch(n, offset, got)
        return view.tobytes()


class _RangeSource:
    """A source read by ranges: size and read(offset, n) -> exactly n bytes."""

    def fingerprints(self, request, name):
        size = self.size
        fetched = _plan.Fetched()
        # One read per merged range, one after another from the calling
        # thread: a reader or a file object need not be thread-safe.
        for offset, n in _plan.plan(size, request):
            fetched.add(offset, self.read(offset, n))
        return _plan.fingerprints_from(fetched, size, request, name)

    def md5(self):
        digest = new_md5()
        pos = 0
        while pos < self.size:
            n = min(STREAM_CHUNK, self.size - pos)
            digest.update(self.read(pos, n))
            pos += n
        return digest.hexdigest().upper()


def _size_value(value, what):
    size = operator.index(value)
    if not 0 <= size <= INT64_MAX:
        raise ValueError(f"{what} must be from 0 to {INT64_MAX}, not {size}")
    return size


class _ReaderSource(_RangeSource):
    def __init__(self, reader):
        if not hasattr(reader, "size"):
            raise TypeError(f"a reader needs a size besides read_at: {type(reader).__name__} "
                            "has none")
        self._reader = reader
        self.size = _size_value(reader.size, "a reader's size")

    def read(self, offset, n):
        try:
            data = self._reader.read_at(offset, n)
        except Exception as e:
            raise read_error() from e
        return _exact(data, offset, n)


class _FileSource(_RangeSource):
    """A seekable binary file object; its position is restored after use."""

    def __init__(self, f):
        if isinstance(f, io.TextIOBase):
            raise TypeError("a file object to hash must be opened in binary mode")
        if not hasattr(f, "seek") and hasattr(f, "size"):
            # A reader written for another interface, read(offset, n).
            raise TypeError(f"a reader needs size and read_at(offset, n), which returns the "
                            f"n bytes at offset; {type(f).__name__} has size and read but "
                            "no read_at")
        seekable = getattr(f, "seekable", None)
        if not hasattr(f, "seek") or (seekable is not None and not seekable()):
            raise TypeError(f"a file object to hash must be seekable; {type(f).__name__} "
                            "is not (read it into bytes, or wrap it in a reader)")
        self._f = f
        try:
            self._position = f.tell() if hasattr(f, "tell") else None
            end = f.seek(0, 2)
            if end is None:  # a seek() that does not return the position
                end = f.tell()
        except io.UnsupportedOperation as e:
            raise TypeError(f"a file object to hash must be seekable: {e}") from e
        except OSError as e:
            raise read_error() from e
        self.size = _size_value(end, "a file object's size")

    def read(self, offset, n):
        f = self._f
        parts = []
        got = 0
        try:
            f.seek(offset)
            while got < n:
                chunk = f.read(n - got)
                if chunk is None:  # a non-blocking file with nothing to read now
                    raise BlockingIOError(f"read returned None at offset {offset + got}")
                chunk = memoryview(chunk).cast("B")
                if not chunk.nbytes:
                    break  # end of file
                parts.append(chunk)
                got += chunk.nbytes
        except Exception as e:
            raise read_error() from e
        if got != n:
            raise read_error() from mismatch(n, offset, got)
        return b"".join(parts)

    def _restore(self):
        if self._position is not None:
            try:
                self._f.seek(self._position)
            except (OSError, ValueError) as e:
                raise read_error() from e

    def _restoring(self, method, *args):
        try:
            result = method(self, *args)
        except BaseException:
            try:
                self._restore()
            except KelhashError:
                pass  # the first failure is the one to report
            raise
        self._restore()
        return result

    def fingerprints(self, request, name):
        return self._restoring(_RangeSource.fingerprints, request, name)

    def md5(self):
        return self._restoring(_RangeSource.md5)


def ranged_source(src):
    """The range source of a reader or a file object, or None for what the
    library reads itself: a path (str or os.PathLike) or a bytes-like
    object. URLs are _http's."""
    if isinstance(src, (str, os.PathLike)):
        return None
    try:
        memoryview(src).release()
    except TypeError:
        pass
    else:
        return None
    if hasattr(src, "read_at"):
        return _ReaderSource(src)
    if hasattr(src, "read"):
        return _FileSource(src)
    raise TypeError("src must be a path (str or os.PathLike), an http(s) URL, a bytes-like "
                    "object, a reader (size and read_at), a seekable binary file or a "
                    f"kelhash.url(), not {type(src).__name__}")


def regular_size(path):
    """The size of a regular file (0 included), else None (nothing is opened
    to find out: opening a FIFO, even to look, would let its writer go on
    before its turn, and a device may act on being opened)."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


_OPEN_FLAGS = (os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_BINARY", 0))
_ADVISE = hasattr(os, "posix_fadvise")
# Not on Windows, where the library's file functions read every file.
PREAD = hasattr(os, "pread")


def open_advised(path, size, request, ahead=False):
    """A regular file of size bytes opened, and the system told what of it
    will be read: every planned range asked for now, so that the later
    ones (and, ahead, the ranges of the files opened after it) are read
    while the first is waited for; a lone range read at once is read
    with no read-ahead instead (on a virtio disk read-ahead turns a read
    of the head into one of the whole file). Returns (fd, ranges), or
    None when it cannot be opened. The caller closes fd."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError:
        return None
    ranges = _plan.plan(size, request)
    if _ADVISE:
        try:
            if ahead or len(ranges) > 1:
                # Pages asked for are in the cache, or on their way, when
                # they are read: no read-ahead starts around them.
                for offset, n in ranges:
                    os.posix_fadvise(fd, offset, n, os.POSIX_FADV_WILLNEED)
            else:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
        except OSError:
            pass  # advice only: the reads decide
    return fd, ranges


def _pread_exactly(fd, offset, n):
    """n bytes at offset; the read error when the file ends first."""
    data = os.pread(fd, n, offset)
    if len(data) == n:
        return data
    parts = [data]
    got = len(data)
    while got < n:
        more = os.pread(fd, n - got, offset + got)
        if not more:
            raise read_error() from short_read(n, offset, got)
        parts.append(more)
        got += len(more)
    return b"".join(parts)


def read_advised(fd, size, ranges, request, name):
    """The fingerprints of the file open_advised() opened as fd for size
    bytes (name encoded or None), or None when it is no longer what was
    planned (it changed size or kind) or a read fails. A read that comes
    up short raises the read error."""
    try:
        # The file may have changed since it was opened and planned.
        st = os.fstat(fd)
        if st.st_size != size or not stat.S_ISREG(st.st_mode):
            return None
        fetched = _plan.Fetched()
        for offset, n in ranges:
            data = _pread_exactly(fd, offset, n)
            if data is None:
                return None
            fetched.add(offset, data)
    except OSError:
        return None
    return _plan.fingerprints_from(fetched, size, request, name)


def _streamed_fingerprints(path, request, name):
    """The fingerprints of the bytes a regular file whose size reads as 0
    gives when read to its end, or None when it cannot be opened or is no
    longer such a file. A failed read is the read error: the library's file
    functions would hash it as empty."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size != 0:
            return None
        parts = []
        try:
            while True:
                chunk = os.read(fd, STREAM_CHUNK)
                if not chunk:
                    break
                parts.append(chunk)
        except OSError as e:
            raise read_error() from e
    finally:
        os.close(fd)
    data = b"".join(parts)
    fetched = _plan.Fetched()
    for offset, n in _plan.plan(len(data), request):
        fetched.add(offset, data[offset:offset + n])
    return _plan.fingerprints_from(fetched, len(data), request, name)


def path_fingerprints(path, request, name):
    """The fingerprints of a regular file (path encoded, name encoded or
    None) from one open and one read of each merged range of its plan (all
    of it when its size reads as 0), or None when the library's file
    functions are to give the outcome: the path is not such a file, cannot
    be opened, changed since it was planned or a read failed. A read that
    ends before the file's size raises the read error."""
    if not PREAD:
        return None
    size = regular_size(path)
    if size is None:
        return None
    if size == 0:
        return _streamed_fingerprints(path, request, name)
    opened = open_advised(path, size, request)
    if opened is None:
        return None
    fd, ranges = opened
    try:
        return read_advised(fd, size, ranges, request, name)
    finally:
        os.close(fd)
