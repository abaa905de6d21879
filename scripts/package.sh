#!/usr/bin/env bash
# Builds the release artifacts of the commit that is checked out into dist/:
#
#   dist/kelhash-VERSION.tar.gz         the source release (git archive of HEAD:
#                                       the commit's own time, owner root, git's
#                                       order, gzip without name or time, so the
#                                       same commit always gives the same bytes)
#   dist/python/kelhash-VERSION.tar.gz  the sdist, and the wheel built from it
#   dist/python/kelhash-VERSION-*.whl   (python3 -m build, offline: Debian's
#                                       setuptools and wheel, no isolation)
#   dist/npm/kelhash-VERSION.tgz        npm pack of bindings/js, with its
#                                       WebAssembly module built by emscripten
#   dist/debian/*.deb                   libkelhash1, libkelhash-dev, kelhash,
#                                       python3-kelhash, and the source package
#                                       (.dsc, .tar.xz) (dpkg-buildpackage)
#   dist/nuget/Kelhash.VERSION.nupkg    the C# assembly (mcs) and the native
#                                       library for linux-x64, linux-arm64 and
#                                       win-x64 (nuget pack under Mono)
#
#   scripts/package.sh [source|python|npm|debian|nuget]...   (default: all)
#
# The source tarball is always made first; every other artifact is built
# from it, unpacked into a scratch tree (KELHASH_PACKAGE_BUILD, default
# build/package), so what is released is what a clean clone of the commit
# builds, and the working tree is not written to (KELHASH_DIST names another
# dist/). The version is the one of project() in HEAD's CMakeLists.txt.
# Missing Debian packages are installed first (needs root). Each step prints
# its time.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
dist=${KELHASH_DIST:-$root/dist}
work=${KELHASH_PACKAGE_BUILD:-$root/build/package}
jobs=${KELHASH_PACKAGE_JOBS:-2}
step_prefix=package
. "$root/scripts/packaging-steps.sh"

version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(kelhash VERSION \([0-9][0-9.]*\).*/\1/p')
[ -n "$version" ] || { say "no project(kelhash VERSION ...) in HEAD's CMakeLists.txt" >&2; exit 1; }
src_name="kelhash-$version"

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(source python npm debian nuget)
for s in "${steps[@]}"; do
  case "$s" in source | python | npm | debian | nuget) ;;
    *) echo "usage: $0 [source|python|npm|debian|nuget]..." >&2; exit 2 ;;
  esac
done

# A fresh tree of the source tarball under $work/$1.
unpack() {
  local dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$dist/$src_name.tar.gz" -C "$dir"
  echo "$dir/$src_name"
}

# ---------------------------------------------------------------------------
source_tarball() {
  # The source tarball of HEAD into $1. The tar stream of git archive depends
  # only on the commit (times are the commit's, owner and group root, modes
  # 644 or 755); gzip -n leaves out the name and time it would add.
  git -c core.autocrlf=false archive --format=tar --prefix="$src_name/" HEAD |
    gzip -9 -n > "$1.tmp"
  mv "$1.tmp" "$1"
}

build_source() {
  ensure_packages git gzip
  if ! git diff --quiet HEAD -- 2>/dev/null; then
    say "note: the working tree has changes that are not committed; the release is of HEAD"
  fi
  source_tarball "$dist/$src_name.tar.gz"
  say "$(cd "$dist" && sha256sum "$src_name.tar.gz")"
}

build_python() {
  ensure_packages python3-build python3-setuptools python3-wheel python3-venv cmake ninja-build g++
  local tree out="$dist/python"
  tree=$(unpack python)
  rm -rf "$out"
  mkdir -p "$out"
  # Debian's interpreter, whose setuptools and wheel the offline build uses.
  (cd "$tree" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs /usr/bin/python3 -m build --no-isolation \
     --outdir "$out" . >"$work/python.log" 2>&1) ||
    { tail -30 "$work/python.log" >&2; exit 1; }
  ls "$out"
}

build_npm() {
  ensure_packages nodejs emscripten node-acorn
  command -v npm >/dev/null || ensure_packages npm
  local tree out="$dist/npm"
  tree=$(unpack npm)
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$tree/bindings/js" && npm pack --loglevel=error --pack-destination "$out" >"$work/npm.log" 2>&1) ||
    { tail -30 "$work/npm.log" >&2; exit 1; }
  ls "$out"
}

build_debian() {
  ensure_packages build-essential dpkg-dev debhelper dh-python fakeroot cmake ninja-build g++ \
    libcurl4-openssl-dev python3
  local tree out="$dist/debian"
  tree=$(unpack debian)
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
     dpkg-buildpackage -us -uc >"$work/debian.log" 2>&1) ||
    { tail -40 "$work/debian.log" >&2; exit 1; }
  cp "$work"/debian/*.deb "$work"/debian/*.changes "$work"/debian/*.buildinfo \
    "$work"/debian/*.dsc "$work"/debian/*.tar.xz "$out/"
  ls "$out"
}

# The library alone, shared, for one platform (a toolchain of cmake/toolchains
# or none), built in $work/nuget/$1 from the tree $2.
native_library() {
  local rid=$1 tree=$2 toolchain=${3:-} args=()
  [ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$tree/cmake/toolchains/$toolchain.cmake")
  cmake -S "$tree" -B "$work/nuget/$rid" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON -DKELHASH_BUILD_TESTS=OFF -DKELHASH_BUILD_TOOLS=OFF \
    -DKELHASH_INSTALL=OFF ${args[@]+"${args[@]}"} >"$work/nuget-$rid.log" 2>&1 &&
    cmake --build "$work/nuget/$rid" --target kelhash -j "$jobs" >>"$work/nuget-$rid.log" 2>&1 ||
    { tail -30 "$work/nuget-$rid.log" >&2; exit 1; }
}

build_nuget() {
  ensure_packages nuget mono-mcs mono-runtime cmake ninja-build g++ \
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  local tree out="$dist/nuget" stage
  tree=$(unpack nuget)
  stage="$work/nuget/stage"
  rm -rf "$out" "$stage"
  mkdir -p "$out" "$stage/lib/net472"
  # .NET looks for libkelhash.so and kelhash.dll under runtimes/RID/native;
  # Mono's dllmap (lib/net472/KelhashSharp.dll.config) maps "kelhash" to
  # libkelhash.so.1 on Linux, which the host puts beside its program or
  # installs (libkelhash1).
  native_library linux-x64 "$tree"
  native_library linux-arm64 "$tree" aarch64
  native_library win-x64 "$tree" win64
  local rid
  for rid in linux-x64 linux-arm64 win-x64; do mkdir -p "$stage/runtimes/$rid/native"; done
  cp "$work/nuget/linux-x64/libkelhash.so.$version" "$stage/runtimes/linux-x64/native/libkelhash.so"
  cp "$work/nuget/linux-arm64/libkelhash.so.$version" "$stage/runtimes/linux-arm64/native/libkelhash.so"
  cp "$work/nuget/win-x64/kelhash.dll" "$stage/runtimes/win-x64/native/kelhash.dll"
  x86_64-linux-gnu-strip --strip-unneeded "$stage/runtimes/linux-x64/native/libkelhash.so"
  aarch64-linux-gnu-strip --strip-unneeded "$stage/runtimes/linux-arm64/native/libkelhash.so"
  x86_64-w64-mingw32-strip --strip-unneeded "$stage/runtimes/win-x64/native/kelhash.dll"
  # The assembly, with the release's version. The span overloads are left
  # out: .NET Framework has ReadOnlySpan only through System.Memory.
  printf '[assembly: System.Reflection.AssemblyVersion("%s.0")]\n[assembly: System.Reflection.AssemblyInformationalVersion("%s")]\n' \
    "$version" "$version" > "$work/nuget/AssemblyVersion.cs"
  mcs -warn:4 -warnaserror -unsafe -target:library -out:"$stage/lib/net472/KelhashSharp.dll" \
    "$tree"/bindings/dotnet/src/*.cs "$work/nuget/AssemblyVersion.cs"
  cp "$tree/bindings/dotnet/src/KelhashSharp.dll.config" "$stage/lib/net472/"
  cp "$tree/LICENSE" "$stage/LICENSE"
  cp "$tree/bindings/dotnet/README.md" "$stage/README.md"
  cp "$tree/packaging/Kelhash.nuspec" "$stage/"
  (cd "$stage" && nuget pack Kelhash.nuspec -Version "$version" -OutputDirectory "$out" \
     -NoPackageAnalysis -NonInteractive >"$work/nuget.log" 2>&1) ||
    { tail -30 "$work/nuget.log" >&2; exit 1; }
  python3 "$tree/packaging/nupkg_metadata.py" "$out/Kelhash.$version.nupkg" LICENSE README.md
  ls "$out"
}

mkdir -p "$dist" "$work"
total=$SECONDS
# Every other artifact is built from the source tarball of HEAD, made first.
if [[ " ${steps[*]} " != *" source "* ]]; then steps=(source "${steps[@]}"); fi
for s in "${steps[@]}"; do
  step "$s"
  "build_$s"
done
step ""
say "dist/ for kelhash $version written in $((SECONDS - total)) s"
