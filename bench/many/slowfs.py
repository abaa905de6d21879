#!/usr/bin/env python3
"""A read-only file system that answers every read after a fixed delay, as
a file server across a network does: the many-files benchmark's stand-in
for a NAS (bench/many/run.sh --slowfs).

  slowfs.py [--delay MS] [--stats FILE] SOURCE MOUNTPOINT

serves the files and directories under SOURCE at MOUNTPOINT until it gets
SIGTERM or SIGINT, then unmounts. Every READ request is answered DELAY ms
(default 1) after it arrived, however many wait at once, as on a server
whose round trip is the cost; lookups, attributes, opens and directory
listings are answered at once. On SIGUSR1 it writes "READS MIB
MOST_IN_FLIGHT" (the reads answered, their MiB, and the most that waited
at once, since the last SIGUSR1) to FILE and starts counting again.

One thread serves everything: the requests are read as they come, the
reads wait in a queue ordered by when they are due, and each is answered
from SOURCE then. A pool of threads sleeping out each delay cost more
Python time a request (switches, the interpreter's lock) than a 1 ms delay
itself, so the benchmark measured the server; one loop answers tens of
thousands of reads a second. The server's preads hold up the loop while
they wait for its disk, so SOURCE is meant to be in the page cache (a
server answering from its memory): run.sh does not evict it.

It speaks the kernel's FUSE protocol over /dev/fuse itself and mounts with
mount(2), so it needs root and nothing but Python. Pages read through the
mount stay in the page cache across opens (as on a disk: KEEP_CACHE), and
posix_fadvise works on them as there: DONTNEED drops them, WILLNEED makes
the kernel send the reads ahead, many at once (ASYNC_READ, a large
max_background).
"""

import argparse
import ctypes
import errno
import heapq
import os
import select
import signal
import struct
import sys
import time

# Opcodes of the FUSE protocol (linux/fuse.h).
LOOKUP, FORGET, GETATTR = 1, 2, 3
OPEN, READ, STATFS, RELEASE = 14, 15, 17, 18
INIT, OPENDIR, READDIR, RELEASEDIR = 26, 27, 28, 29
INTERRUPT, DESTROY, BATCH_FORGET = 36, 38, 42
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}

ROOT = 1
ASYNC_READ = 1 << 0
KEEP_CACHE = 1 << 1          # FOPEN_KEEP_CACHE
MAX_BACKGROUND = 1024        # reads the kernel may have queued at once
CONGESTION = 768

IN_HEADER = struct.Struct("<IIQQIIIHH")       # len opcode unique nodeid uid gid pid extlen pad
OUT_HEADER = struct.Struct("<IiQ")            # len error unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")     # fuse_attr
ENTRY_OUT = struct.Struct("<QQQQII")          # + ATTR
ATTR_OUT = struct.Struct("<QII")              # + ATTR
OPEN_OUT = struct.Struct("<QII")
READ_IN = struct.Struct("<QQIIQII")
INIT_IN = struct.Struct("<IIII")
INIT_OUT = struct.Struct("<IIIIHHIIHHI28x")   # 64 bytes
KSTATFS = struct.Struct("<QQQQQIII28x")       # 80 bytes
DIRENT = struct.Struct("<QQII")

# The kernel caches names and attributes this long: the files do not change
# while mounted.
VALID = 3600
MAX_WRITE = 131072           # nothing is written; the kernel wants a size
BUFFER = MAX_WRITE + 4096    # a request never exceeds max_write plus headers


class SlowFs:
    def __init__(self, source, delay, stats_path):
        self.source = os.path.realpath(source)
        self.delay = delay
        self.stats_path = stats_path
        self.paths = {ROOT: ""}     # nodeid -> path under source
        self.ids = {"": ROOT}
        self.due = []               # (when, unique, body) of the reads waiting
        self.most = self.count = self.bytes = 0
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC | os.O_NONBLOCK)

    # Replies: one write each, as the device wants.
    def reply(self, unique, body=b"", error=0):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)
        except OSError as e:
            # ENOENT: the request was interrupted and is gone; ENODEV:
            # unmounted.
            if e.errno not in (errno.ENOENT, errno.ENODEV):
                raise

    def real(self, nodeid):
        return os.path.join(self.source, self.paths[nodeid])

    def attr(self, nodeid, st):
        return ATTR.pack(nodeid, st.st_size, st.st_blocks, int(st.st_atime), int(st.st_mtime),
                         int(st.st_ctime), st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9,
                         st.st_ctime_ns % 10**9, st.st_mode, st.st_nlink, st.st_uid, st.st_gid,
                         0, 4096, 0)

    def node(self, path):
        nodeid = self.ids.get(path)
        if nodeid is None:
            nodeid = self.ids[path] = len(self.paths) + 1
            self.paths[nodeid] = path
        return nodeid

    def handle(self, opcode, unique, nodeid, body):
        if opcode == INIT:
            major, minor, max_readahead, flags = INIT_IN.unpack_from(body)
            if major != 7:
                return self.reply(unique, error=errno.EPROTO)
            # max_readahead as the kernel proposes it, as for a disk.
            return self.reply(unique, INIT_OUT.pack(7, min(minor, 31), max_readahead,
                                                    flags & ASYNC_READ, MAX_BACKGROUND,
                                                    CONGESTION, MAX_WRITE, 1, 0, 0, 0))
        if opcode == LOOKUP:
            name = body.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
            parent = self.paths[nodeid]
            path = os.path.join(parent, name) if parent else name
            try:
                st = os.lstat(os.path.join(self.source, path))
            except OSError as e:
                return self.reply(unique, error=e.errno)
            child = self.node(path)
            return self.reply(unique, ENTRY_OUT.pack(child, 0, VALID, VALID, 0, 0)
                              + self.attr(child, st))
        if opcode == GETATTR:
            try:
                st = os.lstat(self.real(nodeid))
            except OSError as e:
                return self.reply(unique, error=e.errno)
            return self.reply(unique, ATTR_OUT.pack(VALID, 0, 0) + self.attr(nodeid, st))
        if opcode in (OPEN, OPENDIR):
            flags = struct.unpack_from("<I", body)[0]
            if flags & os.O_ACCMODE != os.O_RDONLY:
                return self.reply(unique, error=errno.EROFS)
            if opcode == OPENDIR:
                return self.reply(unique, OPEN_OUT.pack(0, 0, 0))
            try:
                fh = os.open(self.real(nodeid), os.O_RDONLY | os.O_CLOEXEC)
            except OSError as e:
                return self.reply(unique, error=e.errno)
            # Only the bytes asked for: the server's own read-ahead would
            # read whole files and hide what each side asks.
            os.posix_fadvise(fh, 0, 0, os.POSIX_FADV_RANDOM)
            return self.reply(unique, OPEN_OUT.pack(fh, KEEP_CACHE, 0))
        if opcode == READ:
            heapq.heappush(self.due, (time.monotonic() + self.delay, unique, body))
            self.most = max(self.most, len(self.due))
            return None
        if opcode == RELEASE:
            os.close(struct.unpack_from("<Q", body)[0])
            return self.reply(unique)
        if opcode == RELEASEDIR:
            return self.reply(unique)
        if opcode == READDIR:
            return self.readdir(unique, nodeid, body)
        if opcode == STATFS:
            s = os.statvfs(self.source)
            return self.reply(unique, KSTATFS.pack(s.f_blocks, s.f_bfree, s.f_bavail, s.f_files,
                                                   s.f_ffree, s.f_bsize, s.f_namemax, s.f_frsize))
        if opcode == FORGET or opcode == BATCH_FORGET or opcode == INTERRUPT:
            return None  # nodes are kept: there are few, and none changes
        # Anything else (xattrs, flush, fsync, access, ...) the kernel then
        # stops asking for or does without.
        return self.reply(unique, error=errno.ENOSYS)

    def readdir(self, unique, nodeid, body):
        _, offset, size = READ_IN.unpack_from(body)[:3]
        try:
            names = sorted(os.listdir(self.real(nodeid)))
        except OSError as e:
            return self.reply(unique, error=e.errno)
        parent = self.paths[nodeid]
        out = b""
        for i, name in enumerate([".", ".."] + names):
            if i < offset:
                continue
            raw = os.fsencode(name)
            entry = DIRENT.pack(nodeid if i < 2 else self.node(os.path.join(parent, name)
                                                               if parent else name),
                                i + 1, len(raw), 0) + raw
            entry += b"\0" * (-len(entry) % 8)
            if len(out) + len(entry) > size:
                break
            out += entry
        return self.reply(unique, out)

    def answer(self, unique, body):
        fh, offset, size = READ_IN.unpack_from(body)[:3]
        try:
            data, error = os.pread(fh, size, offset), 0
        except OSError as e:
            data, error = b"", e.errno
        self.count += 1
        self.bytes += len(data)
        self.reply(unique, data, error)

    def write_stats(self, *_):
        line = "%d %.1f %d\n" % (self.count, self.bytes / 1048576, self.most)
        self.count = self.bytes = 0
        self.most = len(self.due)
        if self.stats_path:
            with open(self.stats_path, "w", encoding="ascii") as f:
                f.write(line)

    def serve(self):
        due = self.due
        while True:
            # Every request that came, then every read that is due; select
            # waits to the microsecond (poll and epoll to the millisecond).
            wait = max(0.0, due[0][0] - time.monotonic()) if due else None
            if select.select([self.fd], [], [], wait)[0]:
                while True:
                    try:
                        request = os.read(self.fd, BUFFER)
                    except BlockingIOError:
                        break
                    except OSError as e:
                        if e.errno == errno.ENOENT:
                            continue  # interrupted before it was read
                        if e.errno == errno.ENODEV:
                            return  # unmounted
                        raise
                    _, opcode, unique, nodeid = IN_HEADER.unpack_from(request)[:4]
                    if opcode == DESTROY:
                        return
                    self.handle(opcode, unique, nodeid, request[IN_HEADER.size:])
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, unique, body = heapq.heappop(due)
                self.answer(unique, body)


libc = ctypes.CDLL(None, use_errno=True)
MS_RDONLY, MS_NOSUID, MS_NODEV = 1, 2, 4
MNT_DETACH = 2


def mount(fd, target):
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
    if libc.mount(b"slowfs", os.fsencode(target), b"fuse", MS_RDONLY | MS_NOSUID | MS_NODEV,
                  options.encode()) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s: %s" % (target, os.strerror(e)))


def unmount(target):
    libc.umount2(os.fsencode(target), MNT_DETACH)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--delay", type=float, default=1.0, help="ms before each read's answer")
    p.add_argument("--stats", help="file SIGUSR1 writes the counts to")
    p.add_argument("source")
    p.add_argument("mountpoint")
    a = p.parse_args()
    fs = SlowFs(a.source, a.delay / 1000.0, a.stats)

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGUSR1, fs.write_stats)
    mount(fs.fd, a.mountpoint)
    try:
        print("slowfs: %s on %s, %g ms a read" % (fs.source, a.mountpoint, a.delay), flush=True)
        fs.serve()
    finally:
        unmount(a.mountpoint)


if __name__ == "__main__":
    sys.exit(main())
