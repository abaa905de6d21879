#!/usr/bin/env bash
# The wheel of DIST/python installed into a fresh virtual environment (no
# package index) and used from another directory: the module loads the
# library inside the installed package and agrees with the golden files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(cd "${1:?usage: $0 DIST}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
wheels=("$dist"/python/kelhash-*.whl)
[ -f "${wheels[0]}" ] || { echo "wheel_venv: no wheel in $dist/python" >&2; exit 1; }
/usr/bin/python3 -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-index --disable-pip-version-check "${wheels[@]}"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
cd "$tmp"
env -u KELHASH_LIBRARY -u PYTHONPATH "$tmp/venv/bin/python" "$here/check_golden.py" --python \
  --golden "$here/../golden" --library-under "$site/kelhash"
