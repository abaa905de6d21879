# Sourced by the tests that install one artifact of DIST (their first
# argument): sets here (this directory), dist and tmp (a scratch directory,
# removed on exit), and artifact PATTERN prints the one file of DIST that
# matches PATTERN, or fails.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dist=$(cd "${1:?usage: $0 DIST}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
artifact() {
  local found=("$dist"/$1)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "$(basename "$0"): expected one $1 in $dist, found: ${found[*]}" >&2
    exit 1
  fi
  echo "${found[0]}"
}
