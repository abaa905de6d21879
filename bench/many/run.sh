#!/usr/bin/env bash
# Many cold files, side by side in one run: the OpenSubtitles hash of N files
# of 256-320 KiB, every side started with none of their pages in the page
# cache, each timed as a whole process; printed as medians over the runs and
# as the median of each run's ratio to (a), the library's file function on
# each file one after another.
#
# Usage: bench/many/run.sh [-n RUNS] [-N FILES] [-d DIR] [-b BUILD]
#                          [--no-check] [-c COMMAND]...
#   -n RUNS    counted runs of every side, after one run not counted (default 5)
#   -N FILES   how many files (default 2000)
#   -d DIR     where they are made (default build/bench-many/files); on a
#              disk, not tmpfs
#   -b BUILD   a build of the bench preset (default build/bench)
#   -c COMMAND one more side, a shell command; {} in it stands for all the
#              files' paths in order (quoted), and $KELHASH_MANY_LIST names
#              a file of them, one a line. Give -c several times for more.
#   --no-check do not check a command's output (see below)
#
# Sides (a), (b) and (c) are kelhash_many_baselines serial, willneed and
# threads: each fails by itself when its results differ from (a)'s. A
# command's standard output of its first run must hold every file's
# OpenSubtitles hash in the files' order (any format around them): the run
# stops otherwise, since a fast side that hashes something else proves
# nothing. For example:
#   bench/many/run.sh -c 'build/bench/tools/kelhash --jobs 16 --opensubtitles --shooter {}'
# Eviction and the check are not timed. The machine is shared: quote the
# medians and the ratios, and read a wide min-max as noise.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=5 count=2000 dir=build/bench-many/files build=build/bench check=1
commands=()
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    -N) count=$2; shift 2 ;;
    -d) dir=$2; shift 2 ;;
    -b) build=$2; shift 2 ;;
    -c) commands+=("$2"); shift 2 ;;
    --no-check) check=0; shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument: $1 (see -h)" >&2; exit 2 ;;
  esac
done

tools=$build/bench/many
for exe in kelhash_many_files kelhash_many_baselines; do
  [ -x "$tools/$exe" ] || {
    echo "no $tools/$exe: cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  }
done

"$tools/kelhash_many_files" gen "$dir" "$count"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelhash-many-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KELHASH_MANY_LIST=$work/list
# Every side gets the same paths in the same order: the generator's names
# sort as they were made.
"$tools/kelhash_many_baselines" serial "$dir" "$work/reference" >/dev/null
cut -d' ' -f3- "$work/reference" >"$KELHASH_MANY_LIST"
quoted=$(sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/" "$KELHASH_MANY_LIST" | tr '\n' ' ')

names=("(a) file function, one after another"
       "(b) WILLNEED of both ranges 128 files ahead"
       "(c) 16 threads pread, library calls serialised")
lines=("$tools/kelhash_many_baselines serial $(printf %q "$dir")"
       "$tools/kelhash_many_baselines willneed $(printf %q "$dir")"
       "$tools/kelhash_many_baselines threads $(printf %q "$dir")")
checks=(0 0 0)
for c in "${commands[@]}"; do
  names+=("$c")
  lines+=("${c//\{\}/$quoted}")
  checks+=("$check")
done

# Every reference hash in the output, in order; anything may stand around
# them (blocks, JSON, a language's own printing).
has_all_hashes() {
  awk 'NR == FNR { want[n++] = $1; next }
       { while (i < n && index($0, want[i]) > 0) {
           # several hashes may share a line: look past the one found
           $0 = substr($0, index($0, want[i]) + length(want[i])); i++ } }
       END { if (i < n) { printf "missing %s (hash %d of %d)\n", want[i], i + 1, n; exit 1 } }' \
    "$work/reference" "$1"
}

: >"$work/times"
for ((run = 0; run <= runs; ++run)); do
  for k in "${!lines[@]}"; do
    "$tools/kelhash_many_files" evict "$dir"
    out=/dev/null
    [ "$run" -eq 0 ] && out=$work/out.$k
    start=$(date +%s.%N)
    if ! sh -c "${lines[$k]}" >"$out" 2>"$work/err.$k"; then
      echo "run.sh: side ${names[$k]} failed:" >&2
      cat "$work/err.$k" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    if [ "$run" -eq 0 ] && [ "${checks[$k]}" -eq 1 ]; then
      if ! why=$(has_all_hashes "$out"); then
        echo "run.sh: side ${names[$k]}: its output does not hold every file's hash: $why" >&2
        exit 3
      fi
    fi
    [ "$run" -gt 0 ] && awk -v r="$run" -v k="$k" -v s="$start" -v e="$end" 'BEGIN { printf "%d %d %.6f\n", r, k, e - s }' >>"$work/times"
  done
done

echo "$count files of 256-320 KiB in $dir, evicted before each side; $runs runs after one not counted"
printf '%-52s %9s %9s %9s   %s\n' side "median s" "min s" "max s" "ratio to (a): median (min-max)"
for k in "${!lines[@]}"; do
  awk -v k="$k" -v name="${names[$k]}" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j-1] > a[j]; --j) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == 0 { ref[$1] = $3 }
    $2 == k { t[++n] = $3; run[n] = $1 }
    END {
      for (i = 1; i <= n; ++i) r[i] = t[i] / ref[run[i]]
      m = median(t, n); lo = t[1]; hi = t[n]
      mr = median(r, n)
      printf "%-52s %9.3f %9.3f %9.3f   %.2f (%.2f-%.2f)\n", substr(name, 1, 52), m, lo, hi, mr, r[1], r[n]
    }' "$work/times"
done
