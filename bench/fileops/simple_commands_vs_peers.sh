#!/bin/sh
# Times the simple file commands through the headless host (process start,
# the work, every event written, reply read) against the usual tools on the
# same data, and prints each tool's median and the host's ratio:
#   copy_items of one file of COPY_MB MiB (default 2048) against cp, on the
#     file system holding WORK (default: a folder under /var/tmp);
#   delete_items of FILES files of 1 KiB in 100 folders against rm -rf;
#   move_items of MOVES files of 256 KiB across file systems (WORK's disk to
#     a tmpfs mounted for the run) against mv.
# Needs root for the tmpfs: it re-runs itself in a private mount namespace
# (unshare -m). The data is made before every timed run and not timed; the
# tools take turns run by run, so a machine shared with other work slows
# them alike. Builds nothing; run by hand:
#   bench/fileops/simple_commands_vs_peers.sh [BUILD_DIR] [RUNS] [COPY_MB] [FILES] [MOVES]
set -eu

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-5}
copy_mb=${3:-2048}
files=${4:-50000}
moves=${5:-2000}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

if [ -z "${TX_SIMPLE_BENCH_INSIDE:-}" ]; then
  exec env TX_SIMPLE_BENCH_INSIDE=1 unshare -m --propagation private "$0" "$build_dir" "$runs" \
    "$copy_mb" "$files" "$moves"
fi

work=$(mktemp -d "${WORK:-/var/tmp}/tx-simple-bench-XXXXXX")
trap 'umount "$work/ram" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/ram" "$work/to" "$work/template"
mount -t tmpfs -o size=2g tx-bench "$work/ram"

host_call() {  # command, JSON arguments
  printf '{"id":1,"cmd":"%s","args":%s}\n' "$1" "$2" |
    "$host" --config-dir "$work/config" | grep -q '"id":1,"ok":{"success":true'
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
timed() { start=$(date +%s%N); "$@"; end=$(date +%s%N); echo $(( (end - start) / 1000000 )); }

# Every round: the setup (not timed), then each tool in turn; one warm-up
# round first. Prints "label host-ms peer-ms ratio".
compare() {
  label=$1; setup=$2; host_tool=$3; peer_tool=$4; peer_name=$5; check=$6
  : > "$work/times"
  for round in warm $(seq 1 "$runs"); do
    for tool in "$host_tool" "$peer_tool"; do
      "$setup"
      ms=$(timed "$tool")
      "$check" || { echo "$tool did not do the work" >&2; exit 1; }
      [ "$round" = warm ] || echo "$tool $ms" >> "$work/times"
    done
  done
  h=$(awk -v t="$host_tool" '$1 == t { print $2 }' "$work/times" | median)
  p=$(awk -v t="$peer_tool" '$1 == t { print $2 }' "$work/times" | median)
  awk -v l="$label" -v n="$peer_name" -v h="$h" -v p="$p" 'BEGIN {
    printf "%-34s tarvex %9.1f ms | %-6s %9.1f ms | tarvex/%s %.2f\n", l, h, n, p, n, h / p }'
}

# ---- copy_items of one large file against cp ----
head -c $((copy_mb * 1048576)) /dev/urandom > "$work/template/big"
sync
copy_setup() { rm -f "$work/to/big"; sync; }
copy_host() { host_call copy_items "{\"sources\":[\"$work/template/big\"],\"destination\":\"$work/to\"}"; }
copy_cp() { cp "$work/template/big" "$work/to/"; }
copy_check() { [ "$(stat -c %s "$work/to/big")" = $((copy_mb * 1048576)) ]; }
compare "copy_items 1 x ${copy_mb} MiB" copy_setup copy_host copy_cp cp copy_check
rm -f "$work/template/big" "$work/to/big"

# ---- delete_items of many small files against rm -rf ----
delete_setup() {
  rm -rf "$work/tree"
  python3 "$here/make_small_tree.py" "$work/tree" "$files"
  sync
}
delete_host() { host_call delete_items "{\"sources\":[\"$work/tree\"]}"; }
delete_rm() { rm -rf "$work/tree"; }
delete_check() { [ ! -e "$work/tree" ]; }
compare "delete_items ${files} x 1 KiB" delete_setup delete_host delete_rm rm delete_check

# ---- move_items across file systems against mv ----
python3 - "$work/template/set" "$moves" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for n in range(count):
    with open(os.path.join(root, "f%05d" % n), "wb") as out:
        out.write(os.urandom(256 * 1024))
PY
move_setup() { rm -rf "$work/disk-set" "$work/ram/disk-set"; cp -a "$work/template/set" "$work/disk-set"; sync; }
move_host() { host_call move_items "{\"sources\":[\"$work/disk-set\"],\"destination\":\"$work/ram\"}"; }
move_mv() { mv "$work/disk-set" "$work/ram/"; }
move_check() { [ -f "$work/ram/disk-set/f00000" ] && [ ! -e "$work/disk-set" ]; }
compare "move_items ${moves} x 256 KiB disk->tmpfs" move_setup move_host move_mv mv move_check
