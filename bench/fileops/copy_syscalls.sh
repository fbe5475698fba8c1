#!/bin/sh
# Counts the system calls of copy_items_v2 through the headless host and of
# cp -a on the same SMALL files of 1 to 8 KiB in 100 folders, per file and
# per call (strace -f -c; futex left out: it counts waits, not file work),
# on the file system holding /var/tmp, or as root on a reflinking XFS loop
# image in a private mount namespace. Builds nothing; run by hand:
#   bench/fileops/copy_syscalls.sh [BUILD_DIR] [SMALL] [xfs]
set -eu

build_dir=$(cd "${1:-build}" && pwd)
small=${2:-20000}
where=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
command -v strace > /dev/null || { echo "needs strace" >&2; exit 1; }

if [ -n "${TX_COUNT_ROOT:-}" ]; then
  work=$TX_COUNT_ROOT
  mkdir -p "$work/config"
  python3 "$here/make_small_tree.py" "$work/src" "$small" > /dev/null
  sync
  rm -rf "$work/dst"; mkdir "$work/dst"
  printf '{"id":1,"cmd":"copy_items_v2","args":{"sources":["%s"],"destination":"%s"}}\n' \
    "$work/src" "$work/dst" |
    strace -f -c -o "$work/host.count" "$host" --config-dir "$work/config" | grep -q '"success":true'
  rm -rf "$work/dst"; mkdir "$work/dst"
  strace -f -c -o "$work/cp.count" cp -a "$work/src" "$work/dst/"
  for tool in host cp; do
    awk -v tool="$tool" -v files="$small" '
      $1 ~ /^[0-9.]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $NF != "futex" {
        per[$NF] = $4 / files; sum += $4 / files }
      END {
        printf "%-5s %5.1f calls a file:", tool, sum
        for (name in per) if (per[name] >= 0.05) printf " %s %.1f", name, per[name]
        printf "\n" }' "$work/$tool.count"
  done
  exit 0
fi

top=$(mktemp -d /var/tmp/tx-copy-count-XXXXXX)
trap 'rm -rf "$top"' EXIT
if [ "$where" = xfs ]; then
  [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs > /dev/null ||
    { echo "xfs: needs root and mkfs.xfs" >&2; exit 1; }
  truncate -s 2G "$top/xfs.img"
  mkfs.xfs -q -m reflink=1 "$top/xfs.img"
  mkdir "$top/xfs"
  echo "xfs, reflink: $small files"
  unshare -m --propagation private sh -c '
    mount -o loop "$1" "$2" && TX_COUNT_ROOT="$2/work" sh "$3" "$4" "$5"' \
    - "$top/xfs.img" "$top/xfs" "$here/copy_syscalls.sh" "$build_dir" "$small"
else
  echo "$(findmnt -no FSTYPE -T "$top"): $small files"
  TX_COUNT_ROOT="$top/work" sh "$here/copy_syscalls.sh" "$build_dir" "$small"
fi
