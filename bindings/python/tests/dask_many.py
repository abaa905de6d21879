"""fingerprints_many() on a Dask cluster: a LocalCluster of two worker
processes on 127.0.0.1 hashes 200 URLs of the range server and 200 local
files through Client.get_executor(); every outcome must equal one-by-one
in this process. Run by test_many.DaskCluster with an interpreter that has
distributed (Debian: python3-distributed); exits 1 on a difference."""

import os
import pathlib
import sys
import tempfile
import time

import distributed

import kelhash
import reference
from range_server import RangeServer
from test_many import key, one_by_one

os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"
COUNT = 200


def main():
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="kelhash-dask-") as tmp:
        root = pathlib.Path(tmp)
        # Sizes around every boundary of the plan, and a few failures.
        sizes = [0, 1, 8192, 8193, 12283, 65535, 65536, 65537, 131072, 131073, 200003]
        for i in range(COUNT - 2):
            size = sizes[i % len(sizes)] + i // len(sizes)
            (root / f"{i:03d}.bin").write_bytes(reference.data_of_size(size, seed=i))
        files = sorted(str(p) for p in root.glob("*.bin"))
        files += [str(root / "missing.bin"), str(root)]
        with RangeServer(root) as server:
            urls = [server.url("files", pathlib.Path(p).name) for p in files[:COUNT - 4]]
            urls += [server.url("short", "100.bin"), server.url("status", "404"),
                     server.url("norange", "005.bin"),
                     kelhash.url(server.url("files", "006.bin"), timeout=5)]
            sources = [s for pair in zip(urls, files) for s in pair]
            want = [one_by_one(s, "both", "movie.avi") for s in sources]
            with distributed.LocalCluster(n_workers=2, threads_per_worker=4, processes=True,
                                          host="127.0.0.1", dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                ready = time.monotonic()
                got = list(kelhash.fingerprints_many(sources, executor=client.get_executor(),
                                                     jobs=64, fallback_name="movie.avi"))
                hashed = time.monotonic()
                where = client.run(os.getpid)
    bad = [(s, g, w) for s, g, w in zip(sources, got, want) if key(g) != key(w)]
    for s, g, w in bad[:10]:
        print(f"differs: {s!r}: {g!r} (cause {g.__cause__ if isinstance(g, Exception) else ''})"
              f", one-by-one {w!r}")
    failures = sum(isinstance(w, Exception) for w in want)
    print(f"{len(sources) - len(bad)} of {len(sources)} outcomes equal to one-by-one "
          f"({failures} failures) on workers {sorted(where.values())}; cluster started in "
          f"{ready - start:.1f} s, hashed in {hashed - ready:.1f} s")
    if bad or len(got) != len(sources) or os.getpid() in where.values():
        return 1
    print(f"{len(got) // 2 * 2} outcomes equal to one-by-one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
