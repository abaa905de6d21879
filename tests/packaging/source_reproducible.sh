#!/usr/bin/env bash
# The source tarball is reproducible: made by scripts/package.sh from this
# checkout and again from a fresh clone of the same commit (another path,
# new file times, another time zone and umask), the two have the same bytes.
# Its entries are the commit's files only, owned by root, all with the
# commit's time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$root"
version=$(sed -n 's/^project(kelhash VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
name="kelhash-$version.tar.gz"

KELHASH_DIST="$tmp/a" scripts/package.sh source >/dev/null
git clone -q --no-local --no-hardlinks "$root" "$tmp/clone"
git -C "$tmp/clone" checkout -q "$(git rev-parse HEAD)"
sleep 1
(cd "$tmp/clone" && umask 027 && TZ=Asia/Tokyo LC_ALL=C KELHASH_DIST="$tmp/b" \
   scripts/package.sh source >/dev/null)
cmp "$tmp/a/$name" "$tmp/b/$name"
echo "source_reproducible: $name is byte-identical from two trees ($(sha256sum <"$tmp/a/$name" | cut -c1-16)...)"

# What it holds: exactly the commit's files under kelhash-VERSION/.
diff <(git ls-tree -r --name-only HEAD | sed "s|^|kelhash-$version/|" | sort) \
     <(tar -tzf "$tmp/a/$name" | grep -v '/$' | sort)
commit_time=$(git log -1 --format=%ct HEAD)
bad=$(python3 -c '
import sys, tarfile
t = tarfile.open(sys.argv[1])
for m in t.getmembers():
    if m.uid or m.gid or m.mtime != int(sys.argv[2]):
        print(m.name, m.uid, m.gid, m.mtime)
' "$tmp/a/$name" "$commit_time")
[ -z "$bad" ] || { echo "source_reproducible: entries not owned by root or not at the commit time:"; echo "$bad"; exit 1; }
echo "source_reproducible: every entry is the commit's, owned by root, dated $(date -u -d @"$commit_time" +%FT%TZ)"
