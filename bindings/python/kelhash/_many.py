"""fingerprints_many(): the fingerprints of many sources, their reads in
flight together, the results in the order of the sources.

The library's calls are serialised (its two result buffers are
process-wide), but the reads are not: a cold file or a distant URL spends
almost all of its time waiting for bytes, so several sources are in
flight at once while the library hashes those already read.

With no executor given, a regular file is opened when it is taken and the
system asked for its ranges then; its turn comes jobs sources later, when
they are in memory, and it is read with os.pread and hashed on the calling
thread (see _Local). Every other source (a URL, a reader, a file object,
a path that is not a regular file) goes to a thread pool, made when the
first one comes. A path is never read by the library's own file function
under the lock unless it is not a regular file (or changed since it was
taken).

Any concurrent.futures.Executor may run the work instead: a process pool,
or a Dask cluster's (``distributed.Client.get_executor()``). What goes to
a worker is the source, the request and the name, and what comes back is
the outcome: the Fingerprints or the exception that kelhash.fingerprints()
would raise, all of which pickle."""

import collections
import os

from . import _hashes, _native, _plan, _sources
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


def _is_local(src):
    return isinstance(src, os.PathLike) or (isinstance(src, str) and not is_url(src))


def _path_fingerprints(src, request, fallback_name):
    """The fingerprints of a path: read with os.pread outside the lock when
    it is a regular file that reads as planned, else by the library's own
    file functions, so that the outcome, a failure above all, is exactly
    the one of one-by-one."""
    name = None if request == "opensubtitles" else \
        _native.optional_text(fallback_name, "fallback_name")
    got = _sources.path_fingerprints(_native.path(src), request, name)
    return got if got is not None else one_by_one(src, request, fallback_name)


def outcome(src, request, fallback_name):
    """The outcome of one source, run on a worker: its Fingerprints, or the
    exception one-by-one raises for it, returned (not raised) so that an
    executor delivers it as it is, its cause included."""
    try:
        if _is_local(src):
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
    executor is any concurrent.futures.Executor to read and hash them on.
    By default a regular file is read and hashed on the calling thread,
    opened (a descriptor held until its turn) and its ranges asked of the
    system jobs sources ahead, and the other sources go to a thread pool
    of jobs threads, made when the first of them comes and shut down here;
    a ProcessPoolExecutor or a Dask cluster's Client.get_executor() take
    sources that pickle (paths, URL strings, kelhash.url(), readers that
    pickle) and are read on the workers' machines. An exception the
    executor raises for a source (one that cannot be pickled, a worker
    lost) is yielded as that source's outcome.

    fallback_name is the Shooter name for sources of at most 8192 bytes:
    a str or bytes for every source, or a callable that gives each
    source's (called here, in order, as the source is taken; what it
    raises is that source's outcome). A path is
    read with os.pread, outside the library's lock, one read per merged
    range (all of it when its size reads as 0); a read that ends before
    its size is a read error, and anything other than a regular file goes
    to the library's file functions, exactly as one-by-one."""
    request = _request(opensubtitles, shooter)
    if jobs is None:
        jobs = DEFAULT_JOBS
    elif isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be an int, not {type(jobs).__name__}")
    elif jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    if executor is not None and not isinstance(executor, _futures().Executor):
        raise TypeError("executor must be a concurrent.futures.Executor, not "
                        f"{type(executor).__name__}")
    name_of = fallback_name if callable(fallback_name) else None
    encoded = None
    if name_of is None:  # refused now, not per source, and encoded once
        encoded = _native.optional_text(fallback_name, "fallback_name")
    return _many(iter(sources), request, jobs, executor, fallback_name, name_of, encoded)


class _Local:
    """A regular file on its way: opened and its ranges asked of the disk
    when it is taken, read and hashed on the calling thread when its turn
    comes, while the disk reads the files taken after it. A thread pool's
    future costs more than a file's work in the page cache, and threads
    contend for the interpreter at every system call: on two cores a pool
    of 32, or a thread that only advises, was slower, warm and cold."""

    __slots__ = ("src", "path", "size", "request", "fallback_name", "name", "opened")

    def __init__(self, src, path, size, request, fallback_name, name):
        self.src, self.path, self.size, self.request = src, path, size, request
        self.fallback_name, self.name = fallback_name, name
        self.opened = _sources.open_advised(path, size, request, ahead=True)

    def result(self):
        opened, self.opened = self.opened, None
        try:
            if opened is not None:
                fd, ranges = opened
                try:
                    got = _sources.read_advised(fd, self.size, ranges, self.request,
                                                self.name)
                finally:
                    os.close(fd)
            else:  # it could not be opened then (too many open files?): once more
                got = _sources.path_fingerprints(self.path, self.request, self.name)
            if got is None:  # it changed since it was taken, or cannot be read
                got = one_by_one(self.src, self.request, self.fallback_name)
            return got
        except Exception as e:
            e.__traceback__ = None
            return e

    def cancel(self):
        if self.opened is not None:
            os.close(self.opened[0])
            self.opened = None


class _Failed:
    """A source whose outcome is known when it is taken: the exception its
    fallback name callable raised."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error

    def result(self):
        return self.error

    def cancel(self):
        pass


def _local(src, request, fallback_name, encoded):
    """The _Local of a regular, non-empty file, or None for what goes to
    the executor: not a path, not such a file (a FIFO waits for its writer
    there, as one-by-one waits), or a name or fallback name that fails
    (the executor's outcome gives the failure)."""
    if not _sources.PREAD or not _is_local(src):
        return None
    try:
        path = _native.path(src)
        if request == "opensubtitles":
            encoded = None
        elif encoded is None:
            encoded = _native.optional_text(fallback_name, "fallback_name")
    except (TypeError, ValueError):
        return None
    size = _sources.regular_size(path)
    if not size:  # read to its end when its size reads as 0: on the executor
        return None
    return _Local(src, path, size, request, fallback_name, encoded)


def _many(sources, request, jobs, executor, fallback_name, name_of, encoded):
    # With no executor given, regular files are read and hashed here (see
    # _Local), and a thread pool is made only for the other sources.
    owned = executor is None
    pending = collections.deque()
    try:
        while True:
            try:
                src = next(sources)
            except StopIteration:
                break
            except Exception:
                # The iterable failed: the sources it gave before are owed
                # their outcomes first, as they are when taken one at a time.
                while pending:
                    yield _result(pending.popleft())
                raise
            if name_of is None:
                name = fallback_name
                entry = _local(src, request, name, encoded) if owned else None
            else:
                try:
                    name = name_of(src)
                except Exception as e:
                    # What the callable raises is this source's outcome, as a
                    # failed call's is: the other sources go on.
                    entry = _Failed(e)
                else:
                    entry = _local(src, request, name, None) if owned else None
            if entry is None:
                if executor is None:
                    executor = _futures().ThreadPoolExecutor(
                        jobs, thread_name_prefix="kelhash-many")
                entry = executor.submit(outcome, src, request, name)
            pending.append(entry)
            if type(entry) is _Local and entry.opened is None:
                # It could not be opened, most likely for want of
                # descriptors, which the files taken before it hold: nothing
                # more is taken until its turn, when they are closed, so that
                # its outcome is the one it has alone.
                while pending:
                    yield _result(pending.popleft())
            elif len(pending) >= jobs:
                yield _result(pending.popleft())
        while pending:
            yield _result(pending.popleft())
    finally:
        # Closed early (or the iterable failed): what has not started is
        # dropped (a file taken is closed); what runs ends within its own
        # limits.
        for entry in pending:
            entry.cancel()
        if owned and executor is not None:
            executor.shutdown(wait=True)


def _futures():
    # Imported when an executor is given or made: local files need none.
    import concurrent.futures
    return concurrent.futures


def _result(entry):
    try:
        return entry.result()
    except Exception as e:
        if isinstance(e, _futures().BrokenExecutor):
            raise
        return e
