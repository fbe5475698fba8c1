#!/usr/bin/env bash
# Copying a folder of members out of an archive with `archive_copy` against
# the peer tool extracting the same folder, each run followed by `sync` of
# the destination (publication is durable, so the peer's page-cache writes
# are flushed too). The 1 GB mixed set's src/ (12,000 files in 1,200
# folders):
#   from a ZIP made by `zip -6 -r`:  archive_copy  vs  unzip -q ARCHIVE 'src/*'
#   from a 7z made by `7zz a`:       archive_copy  vs  bsdtar -xf ARCHIVE 'src/*'
# Sides alternate, RUNS times each (default 3), and the best time counts; the
# load average is printed with every figure.
# Usage: bench/archive/copy_out_bench.sh [build dir] [work dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=mixed_set_archives.sh
. "$root/bench/archive/mixed_set_archives.sh"
runs="${3:-3}"

timed() {  # milliseconds of "$@" followed by a sync of the destination
  local start end
  start=$(date +%s%N); "$@"; sync -f "$work/out"; end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; sync; }

ours() {  # archive
  printf '{"id":1,"cmd":"archive_copy","args":{"sources":["%s::src"],"destination":"%s"}}\n' "$1" "$work/out" |
    TMPDIR="$work" "$host" --config-dir "$work/config" | grep -q '"id":1,"ok":{' ||
    { echo "archive_copy failed on $1" >&2; exit 1; }
  [ "$(find "$work/out/src" -type f | wc -l)" -eq 12000 ] || { echo "archive_copy missed files of $1" >&2; exit 1; }
}
ours_zip() { ours "$work/set.zip"; }
unzip_zip() { (cd "$work/out" && unzip -q "$work/set.zip" 'src/*'); }
ours_7z() { ours "$work/set.7z"; }
bsdtar_7z() { bsdtar -xf "$work/set.7z" -C "$work/out" 'src/*' 2>/dev/null || bsdtar -xf "$work/set.7z" -C "$work/out" './src/*'; }

run_pair() {  # name, our command, peer command
  local a=0 b=0 t i
  for ((i = 0; i < runs; i++)); do
    fresh; t=$(timed "$2"); (( a == 0 || t < a )) && a=$t
    fresh; t=$(timed "$3"); (( b == 0 || t < b )) && b=$t
  done
  awk -v n="$1" -v a="$a" -v b="$b" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "%s: ours %d ms, peer %d ms, ratio %.2f (load %s)\n", n, a, b, a / b, l }'
}

run_pair "copy src/ out of the ZIP vs unzip -q" ours_zip unzip_zip
run_pair "copy src/ out of the 7z vs bsdtar -xf" ours_7z bsdtar_7z
