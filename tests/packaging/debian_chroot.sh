#!/usr/bin/env bash
# Installs the Debian packages of DEBDIR with apt-get into a fresh minimal
# Debian 12 (debootstrap --variant=minbase, with a compiler, pkg-config, CMake and
# Python added) and uses them there as their hosts do, each result checked
# against tests/golden/files.tsv:
#   - a C program built with `pkg-config kelhash`, linked to the shared
#     library and, a second time, to the static archive, and once more
#     through the CMake package (find_package(kelhash), kelhash::kelhash);
#   - the kelhash command, its manual page and its bash completion;
#   - `python3 -c 'import kelhash'`, loading the system's library.
#
#   tests/packaging/debian_chroot.sh DEBDIR [WORKDIR]
#
# The base system is made once and kept as a tarball (KELHASH_CHROOT_CACHE,
# default build/chroot-bookworm.tar); every run unpacks a new copy of it, so
# no run sees what an earlier one installed. Needs root and Debian's mirror
# (KELHASH_DEBIAN_MIRROR).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
debs=$(cd "${1:?usage: $0 DEBDIR [WORKDIR]}" && pwd)
work=${2:-$root/build/packaging-chroot}
cache=${KELHASH_CHROOT_CACHE:-$root/build/chroot-bookworm.tar}
mirror=${KELHASH_DEBIAN_MIRROR:-http://deb.debian.org/debian}
say() { echo "debian_chroot: $*"; }

[ "$(id -u)" -eq 0 ] || { say "needs root (debootstrap, chroot, mount)" >&2; exit 1; }
mkdir -p "$work"

# What the base system holds beyond minbase: what the checks build with. A
# cache made with another list is made again.
base_packages=gcc,libc6-dev,pkg-config,python3,cmake,make
if [ ! -f "$cache" ] || [ "$(cat "$cache.packages" 2>/dev/null)" != "$base_packages" ]; then
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  }
  start=$SECONDS
  base="$work/base"
  rm -rf "$base"
  say "debootstrap --variant=minbase bookworm (once; kept as $cache)"
  debootstrap --variant=minbase --include="$base_packages" \
    bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  tar --numeric-owner -C "$base" -cf "$cache.tmp" .
  mv "$cache.tmp" "$cache"
  echo "$base_packages" > "$cache.packages"
  rm -rf "$base"
  say "base system made in $((SECONDS - start)) s"
fi

fresh="$work/fresh"
cleanup() {
  if mountpoint -q "$fresh/proc"; then umount "$fresh/proc"; fi
  rm -rf "$fresh"
}
trap cleanup EXIT
cleanup
mkdir -p "$fresh"
tar --numeric-owner -C "$fresh" -xf "$cache"
cp /etc/resolv.conf "$fresh/etc/resolv.conf"
mount -t proc proc "$fresh/proc"
mkdir -p "$fresh/check/tests" "$fresh/check/debs"
cp -r "$root/tests/golden" "$root/tests/packaging" "$fresh/check/tests/"
# The packages a user installs; the debug symbols are not among them.
for deb in "$debs"/*.deb; do
  case "$deb" in *-dbgsym_*) ;; *) cp "$deb" "$fresh/check/debs/" ;; esac
done

chroot "$fresh" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c '
cd /check
check=tests/packaging/check_golden.py
files=(tests/golden/files/*.bin)
apt-get update -qq
apt-get install -y -qq --no-install-recommends ./debs/*.deb >/tmp/apt.log 2>&1 ||
  { tail -20 /tmp/apt.log >&2; exit 1; }
echo "installed: $(cd debs && ls)"

# C, through pkg-config: the shared library, then the static archive.
gcc -Wall -Wextra -Werror tests/packaging/golden.c $(pkg-config --cflags --libs kelhash) -o golden-shared
./golden-shared "${files[@]}" | python3 $check --lines -
linked=$(ldd ./golden-shared)
grep -Eq "libkelhash.so.1 => (/usr)?/lib/x86_64-linux-gnu/libkelhash.so.1 " <<<"$linked" ||
  { echo "golden-shared does not use the installed libkelhash.so.1: $linked" >&2; exit 1; }
gcc -Wall -Wextra -Werror tests/packaging/golden.c $(pkg-config --cflags kelhash) \
  -L"$(pkg-config --variable=libdir kelhash)" -Wl,-Bstatic -lkelhash -Wl,-Bdynamic -o golden-static
linked=$(ldd ./golden-static)
if grep -q libkelhash <<<"$linked"; then
  echo "golden-static still loads libkelhash" >&2; exit 1
fi
./golden-static "${files[@]}" | python3 $check --lines -

# C through the CMake package: find_package(kelhash) and kelhash::kelhash.
mkdir -p cmake-user
cat > cmake-user/CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(user C)
find_package(kelhash 1 REQUIRED)
add_executable(golden /check/tests/packaging/golden.c)
target_link_libraries(golden PRIVATE kelhash::kelhash)
CMAKE
cmake -S cmake-user -B cmake-user/build >/dev/null
cmake --build cmake-user/build >/dev/null
cmake-user/build/golden "${files[@]}" | python3 $check --lines -

# The command, its manual page and its bash completion.
python3 $check --command /usr/bin/kelhash
[ "$(kelhash --version)" = "kelhash $(dpkg-query -W -f="\${Version}" kelhash)" ] ||
  { echo "kelhash --version says $(kelhash --version)" >&2; exit 1; }
zcat /usr/share/man/man1/kelhash.1.gz | grep "^\.TH KELHASH 1" >/dev/null
out=$(bash -c "source /usr/share/bash-completion/completions/kelhash
  COMP_WORDS=(kelhash --js); COMP_CWORD=1; _kelhash; echo \"\${COMPREPLY[*]}\"")
[ "$out" = --json ] || { echo "bash completion of --js gave: $out" >&2; exit 1; }
test -f /usr/share/zsh/vendor-completions/_kelhash

# Python, from any directory, with the library of libkelhash1.
(cd / && python3 -c "import kelhash; print(\"python3-kelhash\", kelhash.__version__)")
python3 $check --python --library-under /usr/lib/x86_64-linux-gnu
'
say "the packages installed and worked in a fresh bookworm"
