#!/bin/sh
# Times delete_items_v2 through the headless host (process start, counting
# walk, listing, removal, reply read) against the usual tools on the same
# data, and prints each tool's time and the host's ratio to the peer:
#   FILES small files (1 KiB) in 100 folders deleted for good, against rm -rf;
#   TRASH files of 1 KiB moved to the Trash, against gio trash;
# on the file system holding WORK (default: a folder under /var/tmp), with a
# Trash of their own there ($XDG_DATA_HOME points into WORK). The data is
# made again before every timed run and not timed; the tools take turns run
# by run, so a machine shared with other work slows them alike. Builds
# nothing; run by hand:
#   bench/fileops/delete_vs_peers.sh [BUILD_DIR] [RUNS] [FILES] [TRASH]
set -eu

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-5}
files=${3:-50000}
trash=${4:-1000}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
command -v gio >/dev/null || { echo "gio is missing (libglib2.0-bin)" >&2; exit 1; }

work=$(mktemp -d "${WORK:-/var/tmp}/tx-delete-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/data"
export XDG_DATA_HOME="$work/data"

make_tree() {
  python3 "$here/make_small_tree.py" "$1" "$2"
  sync
}
make_flat() {
  mkdir -p "$1"
  i=0
  while [ "$i" -lt "$2" ]; do head -c 1024 /dev/zero > "$1/f$i"; i=$((i + 1)); done
  sync
}
sources_json() {
  ls "$1" | awk -v d="$1" 'BEGIN { printf "[" } { printf "%s\"%s/%s\"", (NR > 1 ? "," : ""), d, $0 } END { printf "]" }'
}

# Milliseconds of one run of "$@", the data made first by $setup.
timed() {
  start=$(date +%s%N); "$@"; end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

host_permanent() {
  printf '{"id":1,"cmd":"delete_items_v2","args":{"sources":["%s"],"permanent":true}}\n' "$work/tree" |
    "$host" --config-dir "$work/config" | grep -q '"success":true'
}
rm_permanent() { rm -rf "$work/tree"; }
host_trash() {
  printf '{"id":1,"cmd":"delete_items_v2","args":{"sources":%s}}\n' "$(cat "$work/list")" |
    "$host" --config-dir "$work/config" | grep -q '"success":true'
}
gio_trash() { (cd "$work/flat" && gio trash -- *); }

: > "$work/times"
round=0
while [ "$round" -le "$runs" ]; do
  for tool in host_permanent rm_permanent; do
    make_tree "$work/tree" "$files"
    ms=$(timed "$tool")
    [ "$round" -gt 0 ] && echo "$tool $ms" >> "$work/times"
    [ ! -e "$work/tree" ] || { echo "$tool left $work/tree" >&2; exit 1; }
  done
  for tool in host_trash gio_trash; do
    rm -rf "$work/data/Trash" "$work/flat"
    make_flat "$work/flat" "$trash"
    sources_json "$work/flat" > "$work/list"
    ms=$(timed "$tool")
    [ "$round" -gt 0 ] && echo "$tool $ms" >> "$work/times"
    [ "$(ls "$work/data/Trash/files" | wc -l)" -eq "$trash" ] || { echo "$tool trashed too few" >&2; exit 1; }
  done
  round=$((round + 1))
done
of() { awk -v t="$1" '$1 == t { print $2 }' "$work/times" | median; }
hp=$(of host_permanent); rp=$(of rm_permanent); ht=$(of host_trash); gt=$(of gio_trash)
fs_type=$(stat -f -c %T "$work")
printf 'on %s, medians of %s runs\n' "$fs_type" "$runs"
printf 'delete for good %6s files: tarvex %6s ms | rm -rf    %6s ms | tarvex/rm  %s\n' "$files" "$hp" "$rp" \
  "$(awk -v a="$hp" -v b="$rp" 'BEGIN { printf "%.2f", a / b }')"
printf 'to the Trash    %6s files: tarvex %6s ms | gio trash %6s ms | tarvex/gio %s\n' "$trash" "$ht" "$gt" \
  "$(awk -v a="$ht" -v b="$gt" 'BEGIN { printf "%.2f", a / b }')"
