#!/usr/bin/env python3
"""Adds <license type="file"> and <readme> to the nuspec inside a .nupkg.

Debian's nuget (2.8) packs the package but refuses both elements, which
NuGet clients since 4.9 (license) and 5.10 (readme) read; the files they
name are already at the package's root. Usage: nupkg_metadata.py NUPKG
LICENSE_FILE README_FILE (names inside the package).
"""

import re
import shutil
import sys
import tempfile
import zipfile


def main():
    nupkg, license_file, readme_file = sys.argv[1:4]
    with zipfile.ZipFile(nupkg) as z:
        names = z.namelist()
        nuspec = next(n for n in names if n.endswith(".nuspec") and "/" not in n)
        for needed in (license_file, readme_file):
            if needed not in names:
                sys.exit("nupkg_metadata: %s holds no %s" % (nupkg, needed))
        text = z.read(nuspec).decode("utf-8")
        extra = ('  <license type="file">%s</license>\n    <readme>%s</readme>\n  </metadata>'
                 % (license_file, readme_file))
        text, n = re.subn(r"</metadata>", extra, text, count=1)
        if n != 1:
            sys.exit("nupkg_metadata: %s in %s has no </metadata>" % (nuspec, nupkg))
        with tempfile.NamedTemporaryFile(delete=False, suffix=".nupkg") as tmp:
            with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as out:
                for info in z.infolist():
                    data = text.encode("utf-8") if info.filename == nuspec else z.read(info)
                    out.writestr(info, data)
    shutil.move(tmp.name, nupkg)


if __name__ == "__main__":
    main()
