#!/usr/bin/env bash
# CI stage for the release artifacts: scripts/package.sh builds all of dist/
# from HEAD, then every artifact is checked and used where its users install
# it. Every step prints its time, and the whole stage its total.
#
#   lintian          the Debian packages: no error and no warning
#   versions         project()'s version in every file and artifact
#   reproducible     the source tarball byte-identical from a fresh clone
#   manual           the manual page and completions against --help
#   abi              abidiff against tests/abi/kelhash.abi (a build of the
#                    checkout and the Debian packages' library), and a planted
#                    uint64_t -> uint32_t change that must fail it
#   wheel, npm,      the wheel in a fresh venv, the npm tarball in an empty
#   nuget            project, the nupkg from a folder feed into Mono
#   debian           the .debs with apt-get in a fresh minimal bookworm
#
# Needs root on Debian 12 (packages are installed when missing) and Debian's
# mirror for the chroot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export KELHASH_PACKAGE_BUILD=${KELHASH_PACKAGE_BUILD:-$root/build/package}
dist=${KELHASH_DIST:-$root/dist}
export KELHASH_DIST=$dist

step_prefix=ci-package
. "$root/scripts/packaging-steps.sh"
total=$SECONDS

step "packages"
# One apt-get run for all (npm is Debian's unless the machine has one).
packages=(git cmake ninja-build g++ pkg-config python3 python3-venv python3-setuptools
  python3-wheel python3-build build-essential dpkg-dev debhelper dh-python fakeroot
  libcurl4-openssl-dev lintian abigail-tools nuget mono-mcs mono-runtime emscripten node-acorn
  nodejs g++-aarch64-linux-gnu binutils-aarch64-linux-gnu g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 debootstrap groff-base man-db bsdextrautils)
command -v npm >/dev/null || packages+=(npm)
ensure_packages "${packages[@]}"

step "scripts/package.sh"
scripts/package.sh

step "lintian"
lintian --fail-on error,warning --info "$dist"/debian/*.changes

step "versions"
python3 tests/packaging/versions.py "$dist"

step "reproducible source tarball"
tests/packaging/source_reproducible.sh

step "manual and completions"
cmd=$(mktemp -d)
trap 'rm -rf "$cmd"' EXIT
for deb in "$dist"/debian/kelhash_*.deb "$dist"/debian/libkelhash1_*.deb; do dpkg-deb -x "$deb" "$cmd"; done
# The packaged command, with the packaged library.
printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$(dirname "$(ls "$cmd"/usr/lib/*/libkelhash.so.1)")" \
  "$cmd/usr/bin/kelhash" > "$cmd/kelhash"
chmod +x "$cmd/kelhash"
tests/packaging/command_docs.sh "$cmd/kelhash"

step "ABI against the baseline"
tests/abi/abi_check.sh --build "$KELHASH_PACKAGE_BUILD/abi"
# The library of the Debian packages, from their build tree before stripping.
tests/abi/abi_check.sh --library "$(ls "$KELHASH_PACKAGE_BUILD"/debian/kelhash-*/obj-*/libkelhash.so.*.*)"
tests/abi/abi_planted.sh

step "wheel in a fresh venv"
tests/packaging/wheel_venv.sh "$dist"

step "npm tarball in an empty project"
tests/packaging/npm_project.sh "$dist"

step "NuGet package in a Mono project"
tests/packaging/nuget_mono.sh "$dist"

step "Debian packages in a fresh bookworm"
tests/packaging/debian_chroot.sh "$dist/debian" "$KELHASH_PACKAGE_BUILD/chroot"

step ""
say "all release artifacts built and checked in $((SECONDS - total)) s"
