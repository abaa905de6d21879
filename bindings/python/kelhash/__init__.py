"""Python binding of the kelhash library (ctypes, standard library only).

Subtitle-service fingerprints and digests of files and byte buffers::

    import kelhash
    kelhash.opensubtitles_hash("movie.mkv")      # 16 lowercase hex digits
    kelhash.shooter_hash("movie.mkv", fallback_name="movie.mkv")
    kelhash.md5(b"abc")                          # '900150983CD24FB0D6963F7D28E17F72'
    kelhash.stable_hash("movie.avi")             # 1654360774

A source is a path (str or os.PathLike), the data itself (a bytes-like
object), an http(s) URL (a str that starts with http:// or https://, or
kelhash.url() for other limits), a reader (``size`` and ``read_at(offset,
n)``) or a seekable binary file object. Sources read by ranges give only
the bytes a fingerprint needs; a short or failing read raises
KelhashError(1, "read error") with the cause as ``__cause__``.

The package's modules: _native (the library, its lock), _errors, _hashes
(these functions), _many (fingerprints_many), _plan (which bytes a fingerprint needs), _sources,
_url and _http (the client, loaded only when a URL is hashed).
"""

from ._errors import KelhashError
from ._hashes import (
    fingerprints, md5, opensubtitles_hash, opensubtitles_hash_chunks, shooter_hash,
    shooter_hash_chunks, stable_hash,
)
from ._many import fingerprints_many
from ._plan import Fingerprints
from ._url import URL, url

__all__ = [
    "KelhashError",
    "Fingerprints",
    "URL",
    "url",
    "fingerprints",
    "fingerprints_many",
    "opensubtitles_hash",
    "opensubtitles_hash_chunks",
    "shooter_hash",
    "shooter_hash_chunks",
    "md5",
    "stable_hash",
]

__version__ = "1.0.0"
