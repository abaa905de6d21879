#!/usr/bin/env bash
# The wheel of DIST/python installed into a fresh virtual environment (no
# package index) and used from another directory: the module loads the
# library inside the installed package and agrees with the golden files.
set -euo pipefail
. "$(dirname "$0")/artifact.sh"
wheel=$(artifact "python/kelhash-*.whl")
/usr/bin/python3 -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-index --disable-pip-version-check "$wheel"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
cd "$tmp"
env -u KELHASH_LIBRARY -u PYTHONPATH "$tmp/venv/bin/python" "$here/check_golden.py" --python \
  --golden "$here/../golden" --library-under "$site/kelhash"
