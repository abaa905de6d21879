#!/usr/bin/env python3
"""The Python side of bench/many/run.sh: the OpenSubtitles hash (with
--both, both fingerprints) of every path or URL of $KELHASH_MANY_LIST, one
a line, printed in order.

  many.py serial        kelhash.fingerprints() on each, one after another
  many.py many [JOBS]   kelhash.fingerprints_many() over all of them

Run with PYTHONPATH=bindings/python and KELHASH_LIBRARY set, e.g.
  bench/many/run.sh -c 'python3 bench/many/many.py serial' \\
                    -c 'python3 bench/many/many.py many'"""

import os
import sys

import kelhash


def main(argv):
    both = "--both" in argv
    argv = [a for a in argv if a != "--both"]
    with open(os.environ["KELHASH_MANY_LIST"], encoding="utf-8") as f:
        sources = f.read().splitlines()
    if argv[1] == "serial":
        if both:
            results = (kelhash.fingerprints(s, "movie.avi") for s in sources)
        else:
            results = (kelhash.Fingerprints(kelhash.opensubtitles_hash(s), None)
                       for s in sources)
    else:
        jobs = int(argv[2]) if len(argv) > 2 else None
        results = kelhash.fingerprints_many(sources, jobs=jobs, fallback_name="movie.avi",
                                            shooter=both)
    out = sys.stdout
    for src, result in zip(sources, results):
        if isinstance(result, Exception):
            raise result
        out.write(f"{result.opensubtitles} {result.shooter or ''} {src}\n")


if __name__ == "__main__":
    main(sys.argv)
