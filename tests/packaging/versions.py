#!/usr/bin/env python3
"""One version everywhere: the version of project() in CMakeLists.txt is the
version of every file that states one and of every artifact in DIST
(scripts/package.sh's dist/), each read from the file or the artifact
itself:

  sources    debian/changelog, Python's __version__, package.json, the
             manual page's title line
  dist/      the source tarball's name; the wheel's name, METADATA and
             __version__; the sdist's name; the npm tarball's package.json;
             the nupkg's name and nuspec; every .deb's version, the
             library's file name and SONAME in libkelhash1, and what the
             kelhash command of the kelhash package prints for --version

Usage: versions.py DIST
"""

import glob
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def one(pattern, text, what):
    m = re.search(pattern, text, re.M)
    if not m:
        sys.exit("versions: no version found in %s" % what)
    return m.group(1)


def only(pattern):
    found = sorted(glob.glob(pattern))
    if len(found) != 1:
        sys.exit("versions: expected one file %s, found %s" % (pattern, found or "none"))
    return found[0]


def python_version(text, what):
    return one(r'^__version__\s*=\s*["\']([^"\']+)["\']', text, what)


def main():
    dist = os.path.abspath(sys.argv[1])
    version = one(r"^project\(kelhash VERSION ([0-9.]+)", read("CMakeLists.txt"), "CMakeLists.txt")
    major = version.split(".")[0]
    seen = []  # (where, version)

    seen.append(("debian/changelog", one(r"^kelhash \(([^)]+)\)", read("debian/changelog"),
                                          "debian/changelog")))
    seen.append(("bindings/python/kelhash/__init__.py __version__",
                 python_version(read("bindings/python/kelhash/__init__.py"), "__init__.py")))
    seen.append(("bindings/js/package.json", json.loads(read("bindings/js/package.json"))["version"]))
    seen.append(("packaging/kelhash.1 .TH", one(r'^\.TH KELHASH 1 \S+ "kelhash ([^"]+)"',
                                                 read("packaging/kelhash.1"), "kelhash.1")))

    source = only(os.path.join(dist, "kelhash-*.tar.gz"))
    seen.append(("source tarball name", one(r"kelhash-(.+)\.tar\.gz$", source, source)))

    wheel = only(os.path.join(dist, "python", "kelhash-*.whl"))
    seen.append(("wheel name", one(r"kelhash-([^-]+)-", os.path.basename(wheel), wheel)))
    with zipfile.ZipFile(wheel) as z:
        meta = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        seen.append(("wheel METADATA", one(r"^Version: (\S+)", z.read(meta).decode(), meta)))
        seen.append(("wheel kelhash/__init__.py __version__",
                     python_version(z.read("kelhash/__init__.py").decode(), "the wheel")))
        libs = [n for n in z.namelist() if re.match(r"kelhash/libkelhash\.so\.", n)]
        seen.append(("wheel library's SONAME major", one(r"\.so\.(\d+)$", libs[0] if libs else "", wheel)
                     + ".x"))
    sdist = only(os.path.join(dist, "python", "kelhash-*.tar.gz"))
    seen.append(("sdist name", one(r"kelhash-(.+)\.tar\.gz$", sdist, sdist)))

    npm = only(os.path.join(dist, "npm", "kelhash-*.tgz"))
    with tarfile.open(npm) as t:
        seen.append(("npm tarball package.json",
                     json.load(t.extractfile("package/package.json"))["version"]))

    nupkg = only(os.path.join(dist, "nuget", "Kelhash.*.nupkg"))
    seen.append(("nupkg name", one(r"Kelhash\.(.+)\.nupkg$", nupkg, nupkg)))
    with zipfile.ZipFile(nupkg) as z:
        seen.append(("nupkg nuspec", one(r"<version>([^<]+)</version>",
                                         z.read("Kelhash.nuspec").decode(), "Kelhash.nuspec")))

    debs = sorted(glob.glob(os.path.join(dist, "debian", "*.deb")))
    if not debs:
        sys.exit("versions: no .deb in %s/debian" % dist)
    for deb in debs:
        field = subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True,
                               stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        seen.append((os.path.basename(deb), field))
    dsc = only(os.path.join(dist, "debian", "kelhash_*.dsc"))
    with open(dsc, encoding="utf-8") as f:
        seen.append(("Debian source package (.dsc)", one(r"^Version: (\S+)$", f.read(), dsc)))
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("libkelhash1", "kelhash"):
            subprocess.run(["dpkg-deb", "-x", only(os.path.join(dist, "debian", name + "_*.deb")), tmp],
                           check=True)
        libdir = os.path.dirname(only(os.path.join(tmp, "usr", "lib", "*", "libkelhash.so.*.*")))
        real = only(os.path.join(libdir, "libkelhash.so.*.*"))
        seen.append(("libkelhash1 library file name", one(r"libkelhash\.so\.(.+)$", real, real)))
        dynamic = subprocess.run(["readelf", "-d", real], check=True, stdout=subprocess.PIPE,
                                 universal_newlines=True).stdout
        seen.append(("libkelhash1 SONAME major",
                     one(r"Library soname: \[libkelhash\.so\.(\d+)\]", dynamic, real) + ".x"))
        out = subprocess.run([os.path.join(tmp, "usr", "bin", "kelhash"), "--version"], check=True,
                             stdout=subprocess.PIPE, universal_newlines=True,
                             env=dict(os.environ, LD_LIBRARY_PATH=libdir)).stdout
        seen.append(("kelhash --version (kelhash package)", one(r"^kelhash (\S+)$", out, "--version")))

    bad = 0
    for where, found in seen:
        expected = major + ".x" if found.endswith(".x") else version
        ok = found == expected
        bad += not ok
        print("versions: %-50s %-10s %s" % (where, found, "ok" if ok else "DIFFERS from " + expected))
    if bad:
        sys.exit("versions: %d of %d places disagree with project() (%s)" % (bad, len(seen), version))
    print("versions: all %d places agree on %s" % (len(seen), version))


if __name__ == "__main__":
    main()
