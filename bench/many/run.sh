#!/usr/bin/env bash
# Many sources, side by side in one run, each side timed as a whole process;
# printed as medians over the runs and as the median of each run's ratio to
# side (a).
#
# Files (the default): the OpenSubtitles hash of N files of 256-320 KiB,
# every side started with none of their pages in the page cache. (a) is the
# library's file function on each file one after another in one process.
# URLs (--urls): N files of 16-128 KiB served by tests/http/range_server.py
# on 127.0.0.1, which waits DELAY seconds before every answer. (a) is the
# command on all the URLs in one process, one after another (with --jobs 1
# where the command has it).
#
# Usage: bench/many/run.sh [--urls] [-n RUNS] [-N COUNT] [-d DIR] [-b BUILD]
#                          [--delay SECONDS] [--per-process] [--slowfs MS]
#                          [--no-check] [-c COMMAND]...
#   -n RUNS    counted runs of every side, after one run not counted
#              (default 5 for files, 3 for URLs)
#   -N COUNT   how many files (default 2000) or URLs (default 1000)
#   -d DIR     where the files are made (default build/bench-many/files, or
#              build/bench-many/urls); on a disk, not tmpfs
#   -b BUILD   a build of the bench preset (default build/bench); the URL
#              sides run BUILD/tools/kelhash
#   --delay S  with --urls, the server's wait before each answer (default 0.02)
#   --per-process
#              with --urls, one more side: one process of the command per URL
#   --slowfs MS
#              files on a file server: DIR is mounted read-only through
#              bench/many/slowfs.py (FUSE; needs root), which answers every
#              read MS milliseconds after it came, many at once, and every
#              side hashes the files there. Each side starts with the pages
#              evicted from the mount; the server answers from DIR's pages
#              in its own memory, so the disk column stays near 0 and the
#              delay is the whole cost of a read. The last column adds the
#              reads the server answered in the last run and the most that
#              waited at once. --slowfs 0 shows what the server and FUSE
#              themselves cost. The run stops if the files hash otherwise
#              through the mount than in DIR.
#   -c COMMAND one more side, a shell command run from the top of the source
#              tree; {} in it stands for all the paths or URLs in order
#              (quoted), and $KELHASH_MANY_LIST names a file of them, one a
#              line. Give -c several times for more.
#   --no-check do not check a command's output (see below)
#
# Sides (b), (c) and (d) of files are kelhash_many_baselines willneed,
# threads and threads-both: read-ahead advice of both ranges 128 files
# ahead; 16 threads reading with the library calls serialised; and the same
# reading the Shooter blocks too and computing both fingerprints, the floor
# of a side that computes both. In the run not counted each fails by itself
# when its results differ from the file functions'. Every other side's standard output of its first run
# must hold every source's OpenSubtitles hash, computed from the files by
# the library's file function, in order (any format around them): the run
# stops otherwise, since a fast side that hashes something else proves
# nothing. The last column is, for files, the MiB read from their disk during
# a side's last run (by the whole machine: other work adds to it); with
# --urls, the requests the server answered for a URL in that run: the mean,
# and the most for one URL. For example:
#   bench/many/run.sh -c 'build/bench/tools/kelhash --jobs 16 --opensubtitles --shooter {}'
#   bench/many/run.sh --urls -c 'build/bench/tools/kelhash --jobs 16 --opensubtitles {}'
# Eviction, the checks and the server's counts are not timed. The machine is
# shared: quote the medians and the ratios, and read a wide min-max as noise.
set -euo pipefail
cd "$(dirname "$0")/../.."

urls=0 runs= count= dir= build=build/bench check=1 delay=0.02 per_process=0 slowfs=
commands=()
while [ $# -gt 0 ]; do
  case $1 in
    --urls) urls=1; shift ;;
    -n) runs=$2; shift 2 ;;
    -N) count=$2; shift 2 ;;
    -d) dir=$2; shift 2 ;;
    -b) build=$2; shift 2 ;;
    -c) commands+=("$2"); shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --per-process) per_process=1; shift ;;
    --slowfs) slowfs=$2; shift 2 ;;
    --no-check) check=0; shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument: $1 (see -h)" >&2; exit 2 ;;
  esac
done
if [ "$urls" -eq 1 ]; then
  runs=${runs:-3} count=${count:-1000} dir=${dir:-build/bench-many/urls}
  sizes=(16384 131072)
else
  runs=${runs:-5} count=${count:-2000} dir=${dir:-build/bench-many/files}
  sizes=(262144 327680)
fi
if [ -n "$slowfs" ] && [ "$urls" -eq 1 ]; then
  echo "run.sh: --slowfs is for files, not --urls" >&2
  exit 2
fi

tools=$build/bench/many
needed=("$tools/kelhash_many_files" "$tools/kelhash_many_baselines")
[ "$urls" -eq 1 ] && needed+=("$build/tools/kelhash")
for exe in "${needed[@]}"; do
  [ -x "$exe" ] || {
    echo "no $exe: cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  }
done

mkdir -p "$(dirname "$dir")"
"$tools/kelhash_many_files" gen "$dir" "$count" "${sizes[@]}"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelhash-many-XXXXXX")
server= fs= files=$dir
cleanup() {
  local status=$?
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if [ -n "$fs" ]; then
    # The server unmounts when it ends; one that died leaves the mount
    # (where even stat fails), which goes here, before the directory under
    # it.
    kill "$fs" 2>/dev/null || true
    wait "$fs" 2>/dev/null || true
    grep -qF " $work/mnt fuse " /proc/mounts && umount -l "$work/mnt"
  fi
  grep -qF " $work/mnt fuse " /proc/mounts || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
if [ -n "$slowfs" ]; then
  mkdir "$work/mnt"
  python3 bench/many/slowfs.py --delay "$slowfs" --stats "$work/fs-stats" "$dir" "$work/mnt" \
    >"$work/fs-log" 2>&1 &
  fs=$!
  for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  mountpoint -q "$work/mnt" || {
    echo "run.sh: the file server did not mount:" >&2
    cat "$work/fs-log" >&2
    exit 1
  }
  files=$work/mnt
fi
export KELHASH_MANY_LIST=$work/list
# The reference: the library's file function on the files, warm (not
# timed). The generator's names sort as they were made, so every side gets
# the same order.
"$tools/kelhash_many_baselines" serial "$files" "$work/reference" >/dev/null
cut -d' ' -f3- "$work/reference" >"$work/paths"
if [ -n "$slowfs" ]; then
  # The file server must serve the files' bytes: the same hashes from DIR.
  "$tools/kelhash_many_baselines" serial "$dir" "$work/direct" >/dev/null
  cmp -s <(cut -d' ' -f1 "$work/reference") <(cut -d' ' -f1 "$work/direct") || {
    echo "run.sh: the files through slowfs.py hash otherwise than in $dir" >&2
    exit 1
  }
fi

names=() lines=() checks=() most=()
side() { names+=("$1"); lines+=("$2"); checks+=("$3"); }
if [ "$urls" -eq 1 ]; then
  python3 -c '
import signal, sys
sys.path.insert(0, "tests/http")
from range_server import RangeServer
with RangeServer(sys.argv[1], delay=float(sys.argv[2])) as server:
    print(server.port, flush=True)
    signal.sigwait([signal.SIGTERM, signal.SIGINT])
' "$dir" "$delay" >"$work/port" &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
  [ -n "$port" ] || { echo "run.sh: the test server did not start" >&2; exit 1; }
  sed "s|.*/|http://127.0.0.1:$port/files/|" "$work/paths" >"$KELHASH_MANY_LIST"
  kelhash=$build/tools/kelhash
  one=
  "$kelhash" --help | grep -- '--jobs' >/dev/null && one='--jobs 1 '
  side "(a) $kelhash ${one}--opensubtitles URL..." "$kelhash ${one}--opensubtitles {}" 1
  [ "$per_process" -eq 1 ] &&
    side "one $kelhash --opensubtitles URL a URL" \
      "for u in {}; do $kelhash --opensubtitles \"\$u\" || exit; done" 1
else
  cp "$work/paths" "$KELHASH_MANY_LIST"
  qdir=$(printf %q "$files")
  # {check} is empty in the run not counted, where (b) and (c) compare
  # their results with the file function's, and --no-check in the timed ones.
  side "(a) file function, one after another" "$tools/kelhash_many_baselines serial $qdir {check}" 0
  side "(b) WILLNEED of both ranges 128 files ahead" "$tools/kelhash_many_baselines willneed $qdir {check}" 0
  side "(c) 16 threads pread, library calls serialised" "$tools/kelhash_many_baselines threads $qdir {check}" 0
  side "(d) the same, with the Shooter blocks and hash" "$tools/kelhash_many_baselines threads-both $qdir {check}" 0
fi
quoted=$(sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/" "$KELHASH_MANY_LIST" | tr '\n' ' ')
for c in "${commands[@]}"; do side "$c" "$c" "$check"; done
for k in "${!lines[@]}"; do lines[$k]=${lines[$k]//\{\}/$quoted}; done

# Every reference hash in the output, in order; anything may stand around
# them (blocks, JSON, a language's own printing).
has_all_hashes() {
  awk 'BEGIN { n = 0; i = 0 }
       NR == FNR { want[n++] = $1; next }
       { while (i < n && index($0, want[i]) > 0) {
           # several hashes may share a line: look past the one found
           $0 = substr($0, index($0, want[i]) + length(want[i])); i++ } }
       END { if (i < n) { printf "missing %s (hash %d of %d)\n", want[i], i + 1, n; exit 1 } }' \
    "$work/reference" "$1"
}

# Sectors read from the disk that holds the files, machine-wide: a side that
# reads more than its ranges (whole files, through the kernel's read-ahead)
# shows here.
disk=$(basename "$(df --output=source "$dir" | tail -n 1)")
sectors_read() { awk -v d="$disk" '$3 == d { print $6; found = 1 } END { if (!found) print 0 }' /proc/diskstats; }

# The file server's reads since the last call, and the most that waited at
# once: it writes them when signalled.
fs_reads() {
  rm -f "$work/fs-stats"
  kill -USR1 "$fs"
  for _ in $(seq 100); do [ -s "$work/fs-stats" ] && break; sleep 0.05; done
  awk '{ printf "%d reads, most %d at once", $1, $3 }' "$work/fs-stats"
}

# Requests the server answered a URL since the last reset: the mean and the
# most for one URL.
most_requests() {
  python3 -c '
import collections, json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1]) as r:
    log = json.load(r)["log"]
per = collections.Counter(path for path, _ in log).values()
print("%.2f (max %d)" % (sum(per) / max(len(per), 1), max(per, default=0)))' \
    "http://127.0.0.1:$port/_stats"
}

: >"$work/times"
for ((run = 0; run <= runs; ++run)); do
  for k in "${!lines[@]}"; do
    if [ "$urls" -eq 1 ]; then
      python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()' \
        "http://127.0.0.1:$port/_reset"
    else
      "$tools/kelhash_many_files" evict "$files"
    fi
    out=/dev/null
    [ "$run" -eq 0 ] && out=$work/out.$k
    if [ "$run" -eq "$runs" ]; then
      before=$(sectors_read)
      [ -z "$slowfs" ] || fs_reads >/dev/null
    fi
    nocheck=
    [ "$run" -gt 0 ] && nocheck=--no-check
    line=${lines[$k]//\{check\}/$nocheck}
    start=$(date +%s.%N)
    if ! sh -c "$line" >"$out" 2>"$work/err.$k"; then
      echo "run.sh: side ${names[$k]} failed:" >&2
      head -c 4000 "$work/err.$k" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    if [ "$run" -eq 0 ] && [ "${checks[$k]}" -eq 1 ]; then
      if ! why=$(has_all_hashes "$out"); then
        echo "run.sh: side ${names[$k]}: its output does not hold every source's hash: $why" >&2
        exit 3
      fi
    fi
    if [ "$run" -eq "$runs" ]; then
      if [ "$urls" -eq 1 ]; then
        most[$k]=$(most_requests)
      else
        most[$k]=$(awk -v a="$before" -v b="$(sectors_read)" 'BEGIN { printf "%.0f", (b - a) * 512 / 1048576 }')
        [ -z "$slowfs" ] || most[$k]="${most[$k]}, $(fs_reads)"
      fi
    fi
    [ "$run" -gt 0 ] && awk -v r="$run" -v k="$k" -v s="$start" -v e="$end" \
      'BEGIN { printf "%d %d %.6f\n", r, k, e - s }' >>"$work/times"
  done
done

if [ "$urls" -eq 1 ]; then
  echo "$count URLs of 16-128 KiB files, $delay s before each answer; $runs runs after one not counted"
else
  where="$dir,"
  [ -z "$slowfs" ] || where="$dir through slowfs.py, $slowfs ms a read,"
  echo "$count files of 256-320 KiB in $where evicted before each side; $runs runs after one not counted"
fi
printf '%-60s %8s %8s %8s  %-22s %s\n' side "median s" "min s" "max s" "ratio to (a) (min-max)" \
  "$([ "$urls" -eq 1 ] && echo "requests/URL" || echo "MiB read")"
for k in "${!lines[@]}"; do
  awk -v k="$k" -v name="${names[$k]}" -v most="${most[$k]:-}" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j-1] > a[j]; --j) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == 0 { ref[$1] = $3 }
    $2 == k { t[++n] = $3; run[n] = $1 }
    END {
      for (i = 1; i <= n; ++i) r[i] = t[i] / ref[run[i]]
      m = median(t, n); mr = median(r, n)
      printf "%-60s %8.3f %8.3f %8.3f  %-22s %s\n", substr(name, 1, 60), m, t[1], t[n],
             sprintf("%.2f (%.2f-%.2f)", mr, r[1], r[n]), most
    }' "$work/times"
done
