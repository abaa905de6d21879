"""The native library: finding and loading it, the functions' signatures,
the lock that serialises calls, and the marshalling of arguments.

The shared library is found, in this order: the path in the environment
variable KELHASH_LIBRARY (an override, e.g. for a build tree); the library
inside this package, a libkelhash.so* (kelhash.dll, libkelhash*.dylib)
beside this module, where ``pip install`` puts it; the library where
``cmake --install`` put it, relative to this module; the system's loader
search path. A file found there that is not a kelhash library (one that
lacks any of its functions) is passed over. When no usable library is
found, or KELHASH_LIBRARY names a file that cannot be loaded or is not a
kelhash library, importing the package raises ImportError.

The library keeps its result and message in two process-wide buffers;
every call here holds one module-wide lock from the call until both are
copied, so the functions may be used from several threads at once, and in
a child forked while another thread was inside a call. The lock covers the
library calls only, never a read or a request, so a slow reader or server
holds up no other thread.
"""

import ctypes
import operator
import os
import sys
import threading

from ._errors import KelhashError

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
_OPENSUBTITLES_CAP = 17
_SHOOTER_CAP = 132
_OpenSubtitlesOut = ctypes.c_char * _OPENSUBTITLES_CAP  # zeroed when made
_ShooterOut = ctypes.c_char * _SHOOTER_CAP


def _candidates():
    # Imported here, not at the top: with KELHASH_LIBRARY set nothing is
    # searched for, and importing the package costs less.
    import ctypes.util
    import glob

    # The package's own library first: an installed wheel holds the library
    # it was built with, which no other one on the machine replaces.
    here = os.path.dirname(os.path.abspath(__file__))
    beside = []
    for pattern in ("libkelhash.so.*", "libkelhash.so", "kelhash.dll", "libkelhash*.dylib"):
        beside.extend(sorted(glob.glob(os.path.join(here, pattern))))
    for path in beside:
        yield path
    try:
        from . import _installed  # written by the install step
    except ImportError:
        pass
    else:
        yield os.path.normpath(os.path.join(here, _installed.LIBRARY))
    found = ctypes.util.find_library("kelhash")
    if found:
        yield found
    if sys.platform == "win32":
        yield "kelhash.dll"
    elif sys.platform == "darwin":
        yield "libkelhash.1.dylib"
    else:
        yield "libkelhash.so.1"


_c_int32 = ctypes.c_int32
_c_uint64 = ctypes.c_uint64
_c_int64 = ctypes.c_int64
_ptr = ctypes.c_void_p
_str = ctypes.c_char_p

# Every exported function with its result and argument types.
FUNCTIONS = (
    ("kelhash_result", _str, []),
    ("kelhash_last_error", _str, []),
    ("kelhash_md5_buffer", _c_int32, [_ptr, _c_uint64]),
    ("kelhash_md5_file", _c_int32, [_str]),
    ("kelhash_opensubtitles_buffer", _c_int32, [_ptr, _c_uint64]),
    ("kelhash_opensubtitles_file", _c_int32, [_str]),
    (
        "kelhash_opensubtitles_chunks",
        _c_int32,
        [_ptr, _c_uint64, _ptr, _c_uint64, _c_int64, ctypes.c_char_p, _c_uint64],
    ),
    ("kelhash_shooter_buffer", _c_int32, [_ptr, _c_uint64, _str]),
    ("kelhash_shooter_file", _c_int32, [_str, _str]),
    (
        "kelhash_shooter_chunks",
        _c_int32,
        [_ptr, _c_uint64, _ptr, _c_uint64, _ptr, _c_uint64, _ptr, _c_uint64,
         _c_int64, _str, ctypes.c_char_p, _c_uint64],
    ),
    ("kelhash_stable_utf8", _c_int32, [_str, ctypes.POINTER(_c_int32)]),
)


class _NotKelhash(Exception):
    """A file the loader accepted lacks one of the library's functions."""

    def __init__(self, path, function):
        super().__init__(f"{path} is not a kelhash library: it has no function {function}")
        self.function = function


def _open(path):
    """Loads path and binds every function: OSError when the loader refuses
    the file, _NotKelhash when it is some other library (or an older kelhash).
    Both become ImportError, so that a host guarding its import with
    ``except ImportError`` gets on without the module."""
    lib = ctypes.CDLL(path)
    for name, restype, argtypes in FUNCTIONS:
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise _NotKelhash(path, name) from None
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _load():
    explicit = os.environ.get("KELHASH_LIBRARY")
    if explicit:
        try:
            return _open(explicit)
        except OSError as e:
            raise ImportError(
                f"kelhash: cannot load the library named by KELHASH_LIBRARY ({explicit!r}): {e}",
                path=explicit,
            ) from e
        except _NotKelhash as e:
            raise ImportError(
                f"kelhash: KELHASH_LIBRARY names {explicit}, which is not a kelhash library: "
                f"it has no function {e.function}",
                path=explicit,
            ) from None
    tried = []
    for candidate in _candidates():
        try:
            return _open(candidate)
        except OSError as e:
            tried.append(f"{candidate} ({e})")
        except _NotKelhash as e:
            tried.append(str(e))
    raise ImportError(
        "kelhash: cannot find the native library; set KELHASH_LIBRARY to the path of "
        "libkelhash.so (tried: " + "; ".join(tried) + ")"
    )


lib = _load()

# One lock covers each call until the library's result and message are
# copied. Every call site reads the global when it runs: after a fork the
# child gets a fresh lock, because a thread of the parent that was inside a
# call at that moment does not exist in the child and would never release
# the inherited one. What that call left in the buffers is harmless: each
# call writes them before they are read.
lock = threading.Lock()


def _new_lock_in_child():
    global lock
    lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_lock_in_child)


def _failed(status):
    return KelhashError(status, lib.kelhash_last_error().decode("utf-8", "replace"))


def call(fn, *args, out=None):
    """Calls fn under the lock and returns its result string: the copy in
    ``out`` when given, else the library's result buffer."""
    with lock:
        status = fn(*args)
        if status != 0:
            raise _failed(status)
        result = out.value if out is not None else lib.kelhash_result()
    return result.decode("ascii")


def stable_utf8(data):
    value = _c_int32()
    with lock:
        status = lib.kelhash_stable_utf8(data, ctypes.byref(value))
        if status != 0:
            raise _failed(status)
    return value.value


def no_nul(data, what):
    if b"\0" in data:
        raise ValueError(f"{what} contains an embedded null byte")
    return data


def text(value, what):
    """A str as UTF-8, or bytes as they are, for a NUL-terminated argument."""
    if isinstance(value, str):
        # Lone surrogates cannot be encoded; let the library judge the bytes.
        value = value.encode("utf-8", "surrogatepass")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        value = bytes(value)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    return no_nul(value, what)


def optional_text(value, what):
    return None if value is None else text(value, what)


def path(src):
    return no_nul(os.fsencode(src), "path")


def total_size(value):
    value = operator.index(value)
    if not INT64_MIN <= value <= INT64_MAX:
        raise OverflowError("total_size does not fit a signed 64-bit integer")
    return value


class Buffer:
    """A pointer and a length for a bytes-like object, without a copy where
    the object allows it. Keep the instance alive during the call."""

    __slots__ = ("ptr", "length", "_keep")

    def __init__(self, data, what):
        if isinstance(data, bytes):
            self._keep = data
            self.ptr = data  # ctypes passes a pointer into the bytes object
            self.length = len(data)
            return
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError(
                f"{what} must be a bytes-like object, not {type(data).__name__}"
            ) from None
        if view.c_contiguous:
            view = view.cast("B")
        else:
            view = memoryview(view.tobytes())
        self.length = view.nbytes
        if self.length == 0:
            self._keep = view
            self.ptr = None
        elif not view.readonly:
            self._keep = (ctypes.c_char * self.length).from_buffer(view)
            self.ptr = self._keep
        else:
            self._keep = (ctypes.c_char * self.length).from_buffer_copy(view)
            self.ptr = self._keep


def _optional_buffer(data, what, *what_args):
    """(pointer, length, what to keep alive) of a bytes-like object or None.
    what % what_args names it in an error: formatted only then."""
    if data is None:
        return None, 0, None
    if type(data) is bytes:  # what a read gave: passed as it is
        return data, len(data), None
    b = Buffer(data, what % what_args)
    return b.ptr, b.length, b


def opensubtitles_chunks(head, tail, size):
    """kelhash_opensubtitles_chunks over bytes-like head and tail (or None)."""
    head_ptr, head_len, head_keep = _optional_buffer(head, "head")
    tail_ptr, tail_len, tail_keep = _optional_buffer(tail, "tail")
    out = _OpenSubtitlesOut()
    result = call(lib.kelhash_opensubtitles_chunks, head_ptr, head_len, tail_ptr, tail_len,
                  size, out, _OPENSUBTITLES_CAP, out=out)
    del head_keep, tail_keep
    return result


def shooter_chunks(blocks, size, name):
    """kelhash_shooter_chunks over four bytes-like blocks (or None) and a
    name already encoded (or None)."""
    args = []
    keep = []
    for i, block in enumerate(blocks):
        ptr, length, k = _optional_buffer(block, "block %d", i)
        args += (ptr, length)
        keep.append(k)
    out = _ShooterOut()
    result = call(lib.kelhash_shooter_chunks, *args, size, name, out, _SHOOTER_CAP, out=out)
    del keep
    return result
