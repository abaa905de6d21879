#!/usr/bin/env bash
# abi_check.sh notices a broken ABI: in a scratch copy of the committed
# source, kelhash_md5_buffer's length argument is turned from uint64_t into
# uint32_t (header and definition, so the copy still builds), and the check
# of that copy must fail; the unchanged copy must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
build="$tmp/build"
trap 'rm -rf "$tmp"' EXIT
git -C "$root" archive --format=tar HEAD include src cmake CMakeLists.txt | tar -x -C "$tmp"

"$here/abi_check.sh" --source "$tmp" --build "$build" >/dev/null

sed -i 's/kelhash_md5_buffer(const void \*data, uint64_t len)/kelhash_md5_buffer(const void *data, uint32_t len)/' \
  "$tmp/include/kelhash.h" "$tmp/src/md5/md5_digest.cpp"
grep -q 'kelhash_md5_buffer(const void \*data, uint32_t len)' "$tmp/include/kelhash.h"
grep -q 'kelhash_md5_buffer(const void \*data, uint32_t len)' "$tmp/src/md5/md5_digest.cpp"
if out=$("$here/abi_check.sh" --source "$tmp" --build "$build" 2>&1); then
  echo "abi_planted: the check passed a library whose kelhash_md5_buffer takes a uint32_t length" >&2
  exit 1
fi
grep -q "kelhash_md5_buffer" <<<"$out" || { echo "abi_planted: the failure does not name the function:" >&2; echo "$out" >&2; exit 1; }
echo "abi_planted: the uint64_t -> uint32_t change of kelhash_md5_buffer fails the check:"
grep -E "parameter|kelhash_md5_buffer|type of" <<<"$out" | head -6 | sed 's/^/  /'
