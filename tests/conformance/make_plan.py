#!/usr/bin/env python3
"""Writes plan.json: for sizes at every boundary of the two fingerprints and
for each request, the byte ranges a host reads, merged, and what a URL still
needs after its first request.

The ranges come from the definitions in tests/python/reference.py (the
OpenSubtitles head and tail, the Shooter block offsets), not from any
host's code; every host's tests then check their own plan against the
table. Run it again only to add sizes; the table is committed.
"""

import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
import reference  # noqa: E402

OPENSUBTITLES_RANGE = 65536
SHOOTER_BLOCK = 4096
SHOOTER_THRESHOLD = 8192
FIRST_REQUEST = 65536

SIZES = [0, 1, 8192, 8193, 12283, 12285, 12288, 65535, 65536, 65537, 100000, 131072, 131073,
         196608, 200003,
         3 * 2**20 + 5, 5 * 2**30 + 12345]
REQUESTS = ["opensubtitles", "shooter", "both"]


def needed(size, request):
    """[offset, length] of every range the request hashes, unmerged."""
    out = []
    if request in ("opensubtitles", "both") and size > 0:
        m = min(size, OPENSUBTITLES_RANGE)
        out += [[0, m], [size - m, m]]
    if request in ("shooter", "both") and size > SHOOTER_THRESHOLD:
        # A block without 4096 bytes before the end is hashed as zeros,
        # so it is not read at all.
        out += [[off, SHOOTER_BLOCK] for off in reference.shooter_offsets(size)
                if size - off >= SHOOTER_BLOCK]
    return out


def merge(ranges):
    out = []
    for off, n in sorted(ranges):
        if out and off <= out[-1][0] + out[-1][1]:
            last = out[-1]
            last[1] = max(last[1], off + n - last[0])
        else:
            out.append([off, n])
    return out


def after_first_request(ranges, size):
    got = min(size, FIRST_REQUEST)
    out = []
    for off, n in ranges:
        end = off + n
        off = max(off, got)
        if off < end:
            out.append([off, end - off])
    return out


def main():
    rows = []
    for size in SIZES:
        for request in REQUESTS:
            ranges = merge(needed(size, request))
            rows.append({"size": size, "request": request, "ranges": ranges,
                         "second_round": after_first_request(ranges, size)})
    table = {
        "constants": {"OPENSUBTITLES_RANGE": OPENSUBTITLES_RANGE, "SHOOTER_BLOCK": SHOOTER_BLOCK,
                      "SHOOTER_THRESHOLD": SHOOTER_THRESHOLD, "FIRST_REQUEST": FIRST_REQUEST},
        "rows": rows,
    }
    text = json.dumps(table, indent=1)
    # One row to a line: the table stays readable in a diff.
    lines = ["{", ' "constants": ' + json.dumps(table["constants"]) + ",", ' "rows": [']
    lines += ["  " + json.dumps(r) + ("," if i + 1 < len(rows) else "") for i, r in enumerate(rows)]
    lines += [" ]", "}"]
    text = "\n".join(lines) + "\n"
    assert json.loads(text) == table
    (HERE / "plan.json").write_text(text)


if __name__ == "__main__":
    main()
