#!/bin/sh
# Times move_items_v2 through the headless host (process start, measuring,
# the move, reply read) against mv on the same data: FILES files of 256 KiB
# in one folder, moved across file systems, in both directions between the
# disk holding WORK (default: a folder under /var/tmp) and a tmpfs mounted
# for the run. Prints each tool's median and the host's ratio to mv (the
# target is at most 1.2). Needs root for the tmpfs: it re-runs itself in a
# private mount namespace (unshare -m). Builds nothing; run by hand:
#   bench/fileops/move_vs_mv.sh [BUILD_DIR] [RUNS] [FILES]
# The tools take turns run by run, so a machine shared with other work
# slows them alike. Every file the host moves is on disk before its source is
# removed (flushed in batches: one syncfs, the renames, one flush of the
# folder); mv flushes nothing. WORK may be a mounted image (e.g. ext4 on a
# loop device) to keep the rest of the disk's traffic out of the flushes.
set -eu

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-5}
files=${3:-2000}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

if [ -z "${TX_MOVE_BENCH_INSIDE:-}" ]; then
  exec env TX_MOVE_BENCH_INSIDE=1 unshare -m --propagation private "$0" "$build_dir" "$runs" "$files"
fi

work=$(mktemp -d "${WORK:-/var/tmp}/tx-move-bench-XXXXXX")
trap 'umount "$work/ram" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/disk" "$work/ram" "$work/config" "$work/template/set"
mount -t tmpfs -o size=2g tx-bench "$work/ram"
python3 - "$work/template/set" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    with open(os.path.join(root, "f%05d" % n), "wb") as out:
        out.write(os.urandom(256 * 1024))
PY

# Fresh source and an empty destination before every timed run (not timed).
prepare() {
  rm -rf "$1/set" "$2/set"
  cp -a "$work/template/set" "$1/set"
  sync
}
host_move() {
  printf '{"id":1,"cmd":"move_items_v2","args":{"sources":["%s"],"destination":"%s"}}\n' "$1/set" "$2" |
    "$host" --config-dir "$work/config" | grep -q '"success":true'
}
mv_move() { mv "$1/set" "$2/"; }

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }

# One direction: the tools take turns, one warm-up round first.
run_direction() {
  from=$1; to=$2; label=$3
  : > "$work/times"
  for round in warm $(seq 1 "$runs"); do
    for tool in host mv; do
      prepare "$from" "$to"
      start=$(date +%s%N)
      "${tool}_move" "$from" "$to"
      end=$(date +%s%N)
      [ -f "$to/set/f00000" ] && [ ! -e "$from/set" ] || { echo "$tool did not move the set" >&2; exit 1; }
      [ "$round" = warm ] || echo "$tool $(( (end - start) / 1000000 ))" >> "$work/times"
    done
  done
  h=$(awk '$1 == "host" { print $2 }' "$work/times" | median)
  m=$(awk '$1 == "mv" { print $2 }' "$work/times" | median)
  awk -v l="$label" -v f="$files" -v h="$h" -v m="$m" 'BEGIN {
    printf "%-12s %5d x 256 KiB  tarvex %8.1f ms | mv %8.1f ms | tarvex/mv %.2f\n", l, f, h, m, h / m }'
}

run_direction "$work/disk" "$work/ram" "disk->tmpfs"
run_direction "$work/ram" "$work/disk" "tmpfs->disk"
