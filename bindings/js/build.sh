#!/usr/bin/env bash
# Builds the WebAssembly modules of the npm package:
#
#   dist/kelhash.wasm         the library's sources and wasm/md5_stream.cpp,
#                             compiled with emscripten into a module with no
#                             imports at all, using WebAssembly's 128-bit SIMD
#   dist/kelhash-scalar.wasm  the same without SIMD, for an engine that has
#                             none (Safari before 16.4, Chrome before 91)
#   dist/wasm.js              both as base64 in an ES module, which is what
#                             the package loads (no fetch, no file access,
#                             nothing for a bundler to copy); src/wasm.js
#                             decodes the one the engine can run
#
# SIMD is what makes the fingerprints quick: the library's four-lane MD5
# (its SSE2 path, which emscripten maps onto WebAssembly SIMD) hashes the
# four Shooter blocks at once, and the OpenSubtitles sum adds two words per
# instruction; the Shooter hash takes about a third of the scalar module's
# time, the OpenSubtitles sum about two thirds.
#
# The source list is the library's own, cmake/kelhash_sources.txt, the file
# CMake reads too, so the modules cannot drift from the native library. The
# file functions are compiled with the rest but not exported; the linker
# drops them and the stdio they use, which the test of the modules' imports
# checks.
#
# emscripten (and node-acorn, which its JavaScript optimiser loads) come from
# Debian, installed the way .ci/run installs packages when they are missing.
# Does nothing when the outputs are newer than every input.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dist="$here/dist"
wasm="$dist/kelhash.wasm"
scalar="$dist/kelhash-scalar.wasm"
embed="$dist/wasm.js"

# The library's sources, one per line; the lines that do not name one are
# comments.
list="$root/cmake/kelhash_sources.txt"
sources=()
while IFS= read -r line; do
  case "$line" in src/*) sources+=("$root/$line") ;; esac
done <"$list"
if [ ${#sources[@]} -eq 0 ]; then
  echo "build.sh: no sources listed in $list" >&2
  exit 1
fi
sources+=("$here/wasm/md5_stream.cpp")

inputs=("${sources[@]}" "$list" "$here/build.sh")
while IFS= read -r -d '' h; do inputs+=("$h"); done < <(find "$root/include" "$root/src" -name '*.h' -print0)
if [ -e "$wasm" ] && [ -e "$scalar" ] && [ -e "$embed" ]; then
  stale=0
  for f in "${inputs[@]}"; do
    if [ "$f" -nt "$embed" ] || [ "$f" -nt "$wasm" ] || [ "$f" -nt "$scalar" ]; then stale=1; break; fi
  done
  if [ $stale -eq 0 ]; then
    echo "build.sh: dist/kelhash.wasm and dist/kelhash-scalar.wasm are up to date"
    exit 0
  fi
fi

need=()
command -v emcc >/dev/null || need+=(emscripten)
[ -e /usr/share/nodejs/acorn/package.json ] || need+=(node-acorn)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build.sh: needs the Debian packages ${need[*]}; run: sudo apt-get install ${need[*]}" >&2
    exit 1
  fi
  echo "build.sh: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The functions the JavaScript side calls: the two chunk functions, through
# which every fingerprint is computed from ranges that JavaScript reads; the
# stable hash; the two accessors; the streaming MD5 entry; the allocator for
# the buffers that JavaScript fills.
exports=(
  kelhash_result
  kelhash_last_error
  kelhash_opensubtitles_chunks
  kelhash_shooter_chunks
  kelhash_stable_utf8
  kelhash_wasm_md5_ctx_size
  kelhash_wasm_md5_init
  kelhash_wasm_md5_update
  kelhash_wasm_md5_final
  malloc
  free
)
exported=$(printf '_%s,' "${exports[@]}")
exported=${exported%,}

mkdir -p "$dist"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The library's warning set, as errors, and its runtime-free C++ (no
# exceptions, RTTI or guarded statics).
common=(-O3 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror
        -I"$root/include" -I"$root/src")

# Compiles every source with the flags given and links them into $1.
#
# With SIMD, emscripten defines __SSE2__ and maps the SSE2 intrinsics onto
# WebAssembly SIMD, so md5_lanes.cpp takes its SSE2 path. That path keeps
# one sum in a register with an empty asm statement whose "x" (SSE
# register) constraint WebAssembly has no counterpart for; the asm emits no
# instruction and only orders the additions, so it is compiled away here.
build_module() {
  local out=$1
  shift
  local objects=()
  local src obj extra
  for src in "${sources[@]}"; do
    obj="$tmp/$(basename "$src").o"
    extra=()
    case "$src:$*" in
      */md5_lanes.cpp:*-msse2*) extra=('-D__asm__(...)=') ;;
    esac
    case "$src" in
      *.c) emcc "${common[@]}" "$@" "${extra[@]}" -std=c99 -c "$src" -o "$obj" ;;
      *) emcc "${common[@]}" "$@" "${extra[@]}" -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
           -c "$src" -o "$obj" ;;
    esac
    objects+=("$obj")
  done

  # A reactor (no main; _initialize runs the constructors) that imports
  # nothing. The memory starts at 1 MiB and grows as a call needs it, up to
  # wasm32's 4 GiB: JavaScript never keeps a view of it across an
  # allocation (src/wasm.js), and every call frees what it took. emmalloc
  # is the small allocator; 64 KiB of stack is many times what the deepest
  # call uses.
  emcc -O3 "$@" "${objects[@]}" -o "$tmp/module.wasm" \
    --no-entry -sSTANDALONE_WASM -sWASM_BIGINT -sFILESYSTEM=0 -sMALLOC=emmalloc \
    -sINITIAL_MEMORY=1048576 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4294967296 -sTOTAL_STACK=65536 \
    -sEXPORTED_FUNCTIONS="$exported"
  mv "$tmp/module.wasm" "$out"
  rm -f "${objects[@]}"
}

build_module "$wasm" -msimd128 -msse2
build_module "$scalar"

node -e '
const fs = require("fs");
const [simd, scalar, out] = process.argv.slice(1);
const b64 = (f) => JSON.stringify(fs.readFileSync(f).toString("base64"));
fs.writeFileSync(out,
  "// Generated by build.sh from dist/kelhash.wasm and dist/kelhash-scalar.wasm; do not edit.\n" +
  "export const simd = " + b64(simd) + ";\n" +
  "export const scalar = " + b64(scalar) + ";\n");
' "$wasm" "$scalar" "$embed"
echo "build.sh: dist/kelhash.wasm ($(wc -c <"$wasm") bytes), dist/kelhash-scalar.wasm ($(wc -c <"$scalar") bytes) and dist/wasm.js written"
