#!/bin/sh
# Times copy_items_v2 through the headless host (process start, plan, copy,
# reply read) against cp -a and rsync -a on the same data, and prints the
# throughput of each and the host's ratio to cp -a:
#   one file of BIG_MB MiB, and SMALL files of 1 to 8 KiB in 100 folders,
# first on the file system holding WORK (default: a folder under /var/tmp),
# then, as root with mkfs.xfs present, on an XFS loop image made with
# reflink=1 and mounted in a private mount namespace (where cp -a shares
# extents). Caches stay warm for every tool alike. Builds nothing; run by hand:
#   bench/fileops/copy_vs_peers.sh [BUILD_DIR] [RUNS] [BIG_MB] [SMALL]
# The tools take turns run by run, so a machine shared with other work
# slows them alike.
set -eu

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-3}
big_mb=${3:-2048}
small=${4:-20000}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

# The tools take turns, one run each per round after a warm-up round, so a
# change in the machine's load falls on all of them; sets h, c and r to the
# median milliseconds of the first, second and third.
interleaved() {
  "$1"; "$2"; "$3"
  : > "$work/times"
  i=0
  while [ "$i" -lt "$runs" ]; do
    for tool in "$1" "$2" "$3"; do
      start=$(date +%s%N); "$tool"; end=$(date +%s%N)
      echo "$tool $(( (end - start) / 1000 ))" >> "$work/times"
    done
    i=$((i + 1))
  done
  h=$(median_of "$1"); c=$(median_of "$2"); r=$(median_of "$3")
}
median_of() {
  awk -v t="$1" '$1 == t { print $2 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'
}

# On the file system holding $1: make the data, time the three tools.
run_set() {
  work=$1
  label=$2
  mkdir -p "$work/config" "$work/src/big" "$work/src/small"
  head -c "${big_mb}M" /dev/urandom > "$work/src/big/data.bin"
  python3 - "$work/src/small" "$small" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
for n in range(count):
    folder = os.path.join(root, "d%03d" % (n % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d" % n), "wb") as out:
        out.write(os.urandom(random.randint(1024, 8192)))
PY
  sync
  for set in big small; do
    bytes=$(du -sb "$work/src/$set" | cut -f1)
    eval "host_$set() { rm -rf '$work/dst'; mkdir '$work/dst'; \
      printf '{\"id\":1,\"cmd\":\"copy_items_v2\",\"args\":{\"sources\":[\"%s\"],\"destination\":\"%s\"}}\n' \
        '$work/src/$set' '$work/dst' | '$host' --config-dir '$work/config' | grep -q '\"success\":true'; }"
    eval "cp_$set() { rm -rf '$work/dst'; mkdir '$work/dst'; cp -a '$work/src/$set' '$work/dst/'; }"
    eval "rsync_$set() { rm -rf '$work/dst'; mkdir '$work/dst'; rsync -a '$work/src/$set' '$work/dst/'; }"
    interleaved "host_$set" "cp_$set" "rsync_$set"
    awk -v l="$label" -v s="$set" -v b="$bytes" -v h="$h" -v c="$c" -v r="$r" 'BEGIN {
      mb = b / 1048576
      printf "%-6s %-6s %9.0f MiB  tarvex %8.1f ms %8.1f MiB/s | cp -a %8.1f ms %8.1f MiB/s | rsync -a %8.1f ms %8.1f MiB/s | tarvex/cp %.2f\n",
        l, s, mb, h, mb / (h / 1000), c, mb / (c / 1000), r, mb / (r / 1000), c / h }'
  done
  rm -rf "$work/src" "$work/dst"
}

if [ -n "${TX_XFS_MOUNT:-}" ]; then
  run_set "$TX_XFS_MOUNT/work" xfs
  exit 0
fi

# run_set sets $work to the set it runs on, so the whole scratch folder has a
# name of its own.
top=$(mktemp -d /var/tmp/tx-copy-bench-XXXXXX)
trap 'rm -rf "$top"' EXIT
echo "runs: $runs (median); $(findmnt -no FSTYPE -T "$top") at $top"
run_set "$top/set" "$(findmnt -no FSTYPE -T "$top")"

if [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs > /dev/null; then
  image="$top/xfs.img"
  truncate -s "$((big_mb * 3 + 1024))M" "$image"
  mkfs.xfs -q -m reflink=1 "$image"
  mkdir "$top/xfs"
  unshare -m --propagation private sh -c '
    mount -o loop "$1" "$2" && TX_XFS_MOUNT="$2" sh "$3" "$4" "$5" "$6" "$7"' \
    - "$image" "$top/xfs" "$here/copy_vs_peers.sh" "$build_dir" "$runs" "$big_mb" "$small"
else
  echo "xfs: skipped (needs root and mkfs.xfs from xfsprogs)"
fi
