#!/usr/bin/env bash
# The library's ABI against the committed baseline tests/abi/kelhash.abi
# (abidw of the released library): abidiff fails on any change to the
# functions the header declares, their arguments, results and the types
# they use, and on an export that is added or removed.
#
#   tests/abi/abi_check.sh [--source DIR] [--build DIR] [--update]
#   tests/abi/abi_check.sh --library FILE
#
# The library is built from DIR (default this checkout) with debug
# information, which abidw and abidiff read the types from, into the build
# directory (default build/abi). --update writes the baseline instead: a
# deliberate change of the ABI is a change of that file, visible in review.
# --library checks a library built elsewhere with debug information (the
# Debian build's, before it is stripped) against the baseline.
# libabigail comes from Debian (abigail-tools), installed when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source=$root
build=""
update=no
library=""
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source=$(cd "$2" && pwd); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --update) update=yes; shift ;;
    --library) library=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    *) echo "usage: $0 [--source DIR] [--build DIR] [--update] | --library FILE" >&2; exit 2 ;;
  esac
done
build=${build:-$root/build/abi}
baseline="$here/kelhash.abi"

if ! command -v abidiff >/dev/null; then
  [ "$(id -u)" -eq 0 ] || { echo "abi_check: needs abigail-tools" >&2; exit 1; }
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends abigail-tools >/dev/null
fi

if [ -n "$library" ]; then
  lib=$library
else
# A build directory of another source tree is started afresh.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$source" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_SHARED_LIBS=ON -DKELHASH_BUILD_TESTS=OFF -DKELHASH_BUILD_TOOLS=OFF \
  -DKELHASH_INSTALL=OFF >/dev/null
cmake --build "$build" --target kelhash -j "${KELHASH_ABI_JOBS:-2}" >/dev/null
lib=$(find "$build" -maxdepth 1 -name 'libkelhash.so.*.*' -type f | head -n1)
[ -n "$lib" ] || { echo "abi_check: no libkelhash.so in $build" >&2; exit 1; }
fi

if [ $update = yes ]; then
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
    --headers-dir "$source/include" "$lib" | sed "s|$source/||g" > "$baseline"
  echo "abi_check: $baseline written from $lib"
  exit 0
fi

# Without DWARF abidiff compares the symbol names alone, and passes a
# changed argument type.
# grep reads to the end: with pipefail, grep -q leaving early would kill
# readelf with SIGPIPE and fail the test at random.
if ! readelf -S "$lib" | grep '\.debug_info' >/dev/null; then
  echo "abi_check: $lib has no debug information, so its types cannot be compared" >&2
  exit 1
fi
status=0
abidiff --headers-dir2 "$source/include" --fail-no-debug-info "$baseline" "$lib" || status=$?
if [ $status -ne 0 ]; then
  echo "abi_check: the ABI of $lib differs from tests/abi/kelhash.abi (abidiff status $status)" >&2
  echo "abi_check: if the change is deliberate, run tests/abi/abi_check.sh --update and commit the baseline" >&2
  exit 1
fi
echo "abi_check: $(basename "$lib") has the ABI of tests/abi/kelhash.abi"
