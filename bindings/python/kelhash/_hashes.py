"""The public hash functions.

A source is a path when it is a str or an os.PathLike (its file-system
encoding is passed to the library), and the data itself when it is a
bytes-like object (bytes, bytearray, memoryview or anything else with the
buffer protocol). A str that starts with http:// or https:// is a URL, as
for the command; a file of such a name is passed as a pathlib.Path. Readers
(size and read_at), seekable binary file objects and kelhash.url() are read
by ranges (see _sources)."""

import os

from . import _native
from ._native import lib
from ._plan import Fingerprints
from ._sources import path_fingerprints, ranged_source
from ._url import URL, is_url, url


def _is_path(src):
    return isinstance(src, (str, os.PathLike))


def _ranged(src):
    """The range source of src (a URL, a reader, a file object), or None
    for a path or a buffer, which the library reads itself."""
    if isinstance(src, str) and is_url(src):
        src = url(src)
    if isinstance(src, URL):
        from . import _http  # the network code, loaded only for a URL
        return _http.URLSource(src)
    return ranged_source(src)


def _path_hash(src, request, name, file_function, *args):
    """One fingerprint of a path: read as fingerprints() reads it (a
    regular file exactly, or to its end when its size reads as 0), else
    the library's file function's outcome."""
    path = _native.path(src)
    got = path_fingerprints(path, request, name)
    if got is not None:
        return got.opensubtitles if request == "opensubtitles" else got.shooter
    return _native.call(file_function, path, *args)


def fingerprints(src, fallback_name=None):
    """Both fingerprints of src, as Fingerprints(opensubtitles, shooter).

    src is any source the single functions take. A reader, file object or
    URL is read once for both: the ranges of the two are merged, so no byte
    is read twice (a URL costs at most two round trips). A regular file
    is opened once and its merged ranges read once (a read that ends
    before its size is a KelhashError "read error"), and one whose size
    reads as 0 (/proc) is read to its end; any other path (a directory, a
    FIFO, one that cannot be opened) and a buffer go to the two file or
    buffer functions."""
    name = _native.optional_text(fallback_name, "fallback_name")
    source = _ranged(src)
    if source is not None:
        return source.fingerprints("both", name)
    if _is_path(src):
        got = path_fingerprints(_native.path(src), "both", name)
        if got is not None:
            return got
    return Fingerprints(opensubtitles_hash(src), shooter_hash(src, name))


def opensubtitles_hash(src):
    """The OpenSubtitles hash of a file (str or os.PathLike), of a whole file
    image (bytes-like), or of a reader, seekable binary file or URL: 16
    lowercase hexadecimal digits."""
    source = _ranged(src)
    if source is not None:
        return source.fingerprints("opensubtitles", None).opensubtitles
    if _is_path(src):
        return _path_hash(src, "opensubtitles", None, lib.kelhash_opensubtitles_file)
    b = _native.Buffer(src, "src")
    return _native.call(lib.kelhash_opensubtitles_buffer, b.ptr, b.length)


def opensubtitles_hash_chunks(head, tail, total_size):
    """The OpenSubtitles hash from bytes read by the caller: head starts at
    the file's first byte, tail ends at its last byte, and each holds at least
    min(total_size, 65536) bytes. None stands for no bytes."""
    return _native.opensubtitles_chunks(head, tail, _native.total_size(total_size))


def shooter_hash(src, fallback_name=None):
    """The Shooter hash of a file (str or os.PathLike), of a whole file image
    (bytes-like), or of a reader, seekable binary file or URL: four MD5
    digests joined by ";", or, for 8192 bytes or less, the stable hash of
    fallback_name in decimal."""
    name = _native.optional_text(fallback_name, "fallback_name")
    source = _ranged(src)
    if source is not None:
        return source.fingerprints("shooter", name).shooter
    if _is_path(src):
        return _path_hash(src, "shooter", name, lib.kelhash_shooter_file, name)
    b = _native.Buffer(src, "src")
    return _native.call(lib.kelhash_shooter_buffer, b.ptr, b.length, name)


def shooter_hash_chunks(blocks, total_size, fallback_name=None):
    """The Shooter hash from the four blocks read by the caller at the
    offsets 4096, (S // 3) * 2, S // 3 and S - 8192 of a file of S bytes, in
    that order. Each block is bytes-like or None (no bytes)."""
    blocks = list(blocks)
    if len(blocks) != 4:
        raise ValueError(f"shooter_hash_chunks needs 4 blocks, got {len(blocks)}")
    size = _native.total_size(total_size)
    name = _native.optional_text(fallback_name, "fallback_name")
    return _native.shooter_chunks(blocks, size, name)


def md5(src):
    """The MD5 digest of a file (str or os.PathLike), of a bytes-like object,
    or of all the bytes of a reader, seekable binary file or URL: 32
    uppercase hexadecimal digits."""
    source = _ranged(src)
    if source is not None:
        return source.md5()
    if _is_path(src):
        return _native.call(lib.kelhash_md5_file, _native.path(src))
    b = _native.Buffer(src, "src")
    return _native.call(lib.kelhash_md5_buffer, b.ptr, b.length)


def stable_hash(text):
    """The stable hash (0 to 2147483647) of a str (hashed as UTF-8) or of
    bytes holding UTF-8."""
    return _native.stable_utf8(_native.text(text, "text"))
