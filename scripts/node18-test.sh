#!/usr/bin/env bash
# Runs the npm package's Node tests on the oldest Node its package.json
# claims: Debian 12's own nodejs (18.x), in a minimal bookworm chroot made
# with debootstrap and kept under build/node18-chroot (about 150 MB; made
# once, in two to four minutes, then reused). The source tree is
# bind-mounted at the same path, so the tests run on the tree as it is,
# with the dist/ and node_modules/ that the host's `npm ci` and build made
# (nothing in node_modules is built for a Node version). npm itself is the
# host's, a JavaScript program that runs on Node 18 too: Debian's npm
# package would pull in a compiler toolchain.
#
# Needs root (debootstrap, chroot, mounts); installs debootstrap when it is
# missing, the way .ci/run installs packages.
#
#   scripts/node18-test.sh [TEST FILE...]   default: every bindings/js/test/*.test.js
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
js="$root/bindings/js"
jail="$root/build/node18-chroot"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "node18-test.sh: needs root (debootstrap, chroot and bind mounts)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  echo "node18-test.sh: installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi
for f in "$js/dist/wasm.js" "$js/node_modules/typescript/package.json"; do
  if [ ! -e "$f" ]; then
    echo "node18-test.sh: no $f; run first: cd bindings/js && npm ci && npm run build" >&2
    exit 1
  fi
done

if [ ! -e "$jail/.ready" ]; then
  started=$SECONDS
  rm -rf "$jail.partial"
  mkdir -p "$(dirname "$jail")"
  # nodejs is Debian 12's 18.x; python3 runs the range test server.
  debootstrap --variant=minbase --include=nodejs,python3 bookworm "$jail.partial" "$mirror" >"$jail.log" 2>&1 || {
    tail -20 "$jail.log" >&2
    echo "node18-test.sh: debootstrap failed; the log is $jail.log" >&2
    exit 1
  }
  rm -rf "$jail"
  mv "$jail.partial" "$jail"
  touch "$jail/.ready"
  echo "node18-test.sh: chroot made in $((SECONDS - started)) s"
fi

mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {
  mkdir -p "$jail$2"
  mount --bind "$1" "$jail$2"
  mounts+=("$jail$2")
}
mkdir -p "$jail/proc"
mount -t proc proc "$jail/proc"
mounts+=("$jail/proc")
bind /dev /dev
bind "$root" "$root"
npm_cli=$(readlink -f "$(command -v npm 2>/dev/null || echo /nonexistent)")
if [ -e "$npm_cli" ]; then
  bind "$(dirname "$(dirname "$npm_cli")")" /opt/npm
  printf '#!/bin/sh\nexec node /opt/npm/bin/npm-cli.js "$@"\n' >"$jail/usr/local/bin/npm"
  chmod +x "$jail/usr/local/bin/npm"
fi

cd "$js"
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=(test/*.test.js)
echo "node18-test.sh: Node $(chroot "$jail" node --version) in $jail"
# The native command is built against the host's libraries, which the
# chroot lacks: the comparisons with it run on the host's Node only.
chroot "$jail" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/tmp \
  KELHASH_COMMAND=/nonexistent/kelhash \
  sh -c 'cd "$1" && shift && exec node --test "$@"' sh "$js" "${tests[@]}"
