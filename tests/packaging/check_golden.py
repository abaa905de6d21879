#!/usr/bin/env python3
"""Checks an installed kelhash against tests/golden/files.tsv.

  check_golden.py --command KELHASH     the command, in its JSON form
  check_golden.py --python [--library-under DIR]
                                        the module this interpreter imports
                                        (and that the library it loaded lies
                                        under DIR)
  check_golden.py --lines FILE          lines "name<TAB>size<TAB>opensubtitles
                                        <TAB>shooter<TAB>md5" that another host
                                        printed for every golden file ("-":
                                        standard input)

The golden directory is tests/golden beside this script's directory, or
--golden DIR. Every golden file must be reported, with every value equal.
"""

import argparse
import json
import os
import subprocess
import sys

FIELDS = ("size", "opensubtitles", "shooter", "md5")
NAME = "movie.avi"  # the fallback name files.tsv was made with


def golden(directory):
    rows = {}
    with open(os.path.join(directory, "files.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, size, osub, shooter, md5 = line.rstrip("\n").split("\t")
            rows[name] = {"size": size, "opensubtitles": osub, "shooter": shooter, "md5": md5}
    if not rows:
        sys.exit("check_golden: %s/files.tsv has no rows" % directory)
    return rows


def from_command(command, files):
    out = subprocess.run([command, "--json", "--name", NAME] + files, check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    got = {}
    for line in out.splitlines():
        obj = json.loads(line)
        got[os.path.basename(obj["file"])] = {k: str(obj.get(k)) for k in FIELDS}
    return got


def from_python(files, library_under):
    import kelhash
    got = {}
    for path in files:
        got[os.path.basename(path)] = {
            "size": str(os.path.getsize(path)),
            "opensubtitles": kelhash.opensubtitles_hash(path),
            "shooter": kelhash.shooter_hash(path, fallback_name=NAME),
            "md5": kelhash.md5(path),
        }
    if library_under:
        with open("/proc/self/maps", encoding="utf-8") as f:
            mapped = {os.path.realpath(line.split()[-1]) for line in f if "libkelhash" in line}
        under = os.path.realpath(library_under) + os.sep
        if not mapped or not all(p.startswith(under) for p in mapped):
            sys.exit("check_golden: the module loaded %s, not a library under %s"
                     % (sorted(mapped) or "no libkelhash", library_under))
        print("check_golden: the module loaded %s" % ", ".join(sorted(mapped)))
    return got


def from_lines(source):
    f = sys.stdin if source == "-" else open(source, encoding="utf-8")
    got = {}
    with f:
        for line in f:
            if line.strip():
                name, *values = line.rstrip("\r\n").split("\t")
                got[os.path.basename(name)] = dict(zip(FIELDS, values))
    return got


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--golden", default=os.path.join(os.path.dirname(here), "golden"))
    how = ap.add_mutually_exclusive_group(required=True)
    how.add_argument("--command")
    how.add_argument("--python", action="store_true")
    how.add_argument("--lines")
    ap.add_argument("--library-under")
    args = ap.parse_args()

    want = golden(args.golden)
    files = [os.path.join(args.golden, "files", name) for name in sorted(want)]
    if args.command:
        got, who = from_command(args.command, files), args.command
    elif args.python:
        got, who = from_python(files, args.library_under), "python %s" % sys.version.split()[0]
    else:
        got, who = from_lines(args.lines), args.lines
    bad = 0
    for name, row in sorted(want.items()):
        if name not in got:
            print("check_golden: %s: no result for %s" % (who, name))
            bad += 1
            continue
        for field in FIELDS:
            if got[name].get(field) != row[field]:
                print("check_golden: %s: %s %s is %r, expected %s"
                      % (who, name, field, got[name].get(field), row[field]))
                bad += 1
    if bad:
        sys.exit(1)
    print("check_golden: %s: %d golden files agree" % (who, len(want)))


if __name__ == "__main__":
    main()
