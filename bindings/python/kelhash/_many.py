"""fingerprints_many(): the fingerprints of many sources, their reads in
flight together, the results in the order of the sources.

The library's calls are serialised (its two result buffers are
process-wide), but the reads are not: a cold file or a distant URL spends
almost all of its time waiting for bytes, so several sources are read at
once on an executor while the library hashes those already read. A path
is read here with os.pread (the library's own file function would read it
under the lock); readers, file objects and URLs are read by their range
sources, which take the lock only for the hash itself.

Any concurrent.futures.Executor runs the work: a thread pool by default, a
process pool, or a Dask cluster's (``distributed.Client.get_executor()``).
What goes to a worker is the source, the request and the name, and what
comes back is the outcome: the Fingerprints or the exception that
kelhash.fingerprints() would raise, all of which pickle."""

import collections
import concurrent.futures
import os
import stat

from . import _hashes, _native, _plan
from ._url import is_url

DEFAULT_JOBS = 32  # sources in flight: enough to hide a disk's or a server's latency


def _request(opensubtitles, shooter):
    if opensubtitles and shooter:
        return "both"
    if opensubtitles:
        return "opensubtitles"
    if shooter:
        return "shooter"
    raise ValueError("fingerprints_many needs opensubtitles=True, shooter=True or both")


def one_by_one(src, request, fallback_name):
    """What the single functions give for src: the same Fingerprints as
    fingerprints() for "both", the other one None for a single request."""
    if request == "both":
        return _hashes.fingerprints(src, fallback_name)
    if request == "opensubtitles":
        return _plan.Fingerprints(_hashes.opensubtitles_hash(src), None)
    return _plan.Fingerprints(None, _hashes.shooter_hash(src, fallback_name))


def _pread_exactly(fd, offset, n):
    """n bytes at offset, or None when the file ends first (it shrank)."""
    data = os.pread(fd, n, offset)
    if len(data) == n:
        return data
    parts = [data]
    got = len(data)
    while got < n:
        more = os.pread(fd, n - got, offset + got)
        if not more:
            return None
        parts.append(more)
        got += len(more)
    return b"".join(parts)


def _path_fingerprints(src, request, fallback_name):
    """The fingerprints of a path, read with os.pread outside the lock.

    Only a regular, non-empty file that reads as planned is hashed from its
    bytes here. Anything else (a name that cannot be opened, a directory, a
    FIFO, a file that shrank, any OSError) goes to the library's own file
    functions, so that its outcome, a failure above all, is exactly the one
    of one-by-one."""
    name = None if request == "opensubtitles" else \
        _native.optional_text(fallback_name, "fallback_name")
    fetched = None
    try:
        # O_NONBLOCK: opening a FIFO does not wait for a writer here (the
        # library's call that it goes to waits as one-by-one does).
        fd = os.open(_native.path(src), os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except (OSError, ValueError):
        pass
    else:
        try:
            st = os.fstat(fd)
            size = st.st_size
            if stat.S_ISREG(st.st_mode) and size > 0:
                ranges = _plan.plan(size, request)
                # No read-ahead (on a virtio disk it turns a read of the
                # head into one of the whole file), and every range asked of
                # the disk at once: the later ones are being read while the
                # first is waited for.
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
                for offset, n in ranges:
                    os.posix_fadvise(fd, offset, n, os.POSIX_FADV_WILLNEED)
                fetched = _plan.Fetched()
                for offset, n in ranges:
                    data = _pread_exactly(fd, offset, n)
                    if data is None:
                        fetched = None
                        break
                    fetched.add(offset, data)
        except OSError:
            fetched = None
        finally:
            os.close(fd)
    if fetched is None:
        return one_by_one(src, request, fallback_name)
    return _plan.fingerprints_from(fetched, size, request, name)


def outcome(src, request, fallback_name):
    """The outcome of one source, run on a worker: its Fingerprints, or the
    exception one-by-one raises for it, returned (not raised) so that an
    executor delivers it as it is, its cause included."""
    try:
        if isinstance(src, os.PathLike) or (isinstance(src, str) and not is_url(src)):
            return _path_fingerprints(src, request, fallback_name)
        return one_by_one(src, request, fallback_name)
    except Exception as e:
        e.__traceback__ = None  # the frames of a worker: of no use to the caller
        return e


def fingerprints_many(sources, *, jobs=None, executor=None, fallback_name=None,
                      opensubtitles=True, shooter=True):
    """The fingerprints of every source of an iterable, in its order.

    Yields, for each source, what fingerprints(src, fallback_name) returns
    (Fingerprints(opensubtitles, shooter); the one not asked for is None),
    or the exception it raises: a KelhashError, or a TypeError or
    ValueError for a source it refuses. A failure ends nothing: the next
    source's outcome follows.

    jobs (default 32) is how many sources are in flight at most: the
    iterable is read that far ahead of what has been yielded, no further.
    executor is any concurrent.futures.Executor to read and hash them on:
    by default a thread pool of jobs threads, made and shut down here; a
    ProcessPoolExecutor or a Dask cluster's Client.get_executor() take
    sources that pickle (paths, URL strings, kelhash.url(), readers that
    pickle) and are read on the workers' machines. An exception the
    executor raises for a source (one that cannot be pickled, a worker
    lost) is yielded as that source's outcome.

    fallback_name is the Shooter name for sources of at most 8192 bytes:
    a str or bytes for every source, or a callable that gives each
    source's (called here, in order, as the source is taken). A path is
    read with os.pread, outside the library's lock; anything other than a
    regular file that reads as planned goes to the library's file
    functions, exactly as one-by-one."""
    request = _request(opensubtitles, shooter)
    if jobs is None:
        jobs = DEFAULT_JOBS
    elif isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be an int, not {type(jobs).__name__}")
    elif jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError("executor must be a concurrent.futures.Executor, not "
                        f"{type(executor).__name__}")
    name_of = fallback_name if callable(fallback_name) else None
    if name_of is None:
        _native.optional_text(fallback_name, "fallback_name")  # refused now, not per source
    return _many(iter(sources), request, jobs, executor, fallback_name, name_of)


def _many(sources, request, jobs, executor, fallback_name, name_of):
    owned = executor is None
    if owned:
        executor = concurrent.futures.ThreadPoolExecutor(jobs, thread_name_prefix="kelhash-many")
    pending = collections.deque()
    try:
        for src in sources:
            name = name_of(src) if name_of is not None else fallback_name
            pending.append(executor.submit(outcome, src, request, name))
            if len(pending) >= jobs:
                yield _result(pending.popleft())
        while pending:
            yield _result(pending.popleft())
    finally:
        # Closed early (or the iterable failed): what has not started is
        # dropped; what runs ends within its own limits.
        for future in pending:
            future.cancel()
        if owned:
            executor.shutdown(wait=True)


def _result(future):
    try:
        return future.result()
    except concurrent.futures.BrokenExecutor:
        raise
    except Exception as e:
        return e
