#!/bin/sh
# Times the exact duplicate scan through the headless host (process start,
# walk, digests, JSON reply read completely) against jdupes -r -q and
# rdfind -dryrun true on the same generated tree, warm (after a first run)
# and cold (page cache dropped before every run, which needs root), and the
# similar scans of JPEG photos, cold, against findimagedupes. Builds nothing;
# run by hand:
#   bench/duplicates/exact_vs_peers.sh [BUILD_DIR] [FILES] [TOTAL_MIB] [JPEGS] [RUNS] [CACHED]
# Issue 63's figure pins everything to two cores:
#   COLD=0 taskset -c 2,3 bench/duplicates/exact_vs_peers.sh build 20060 1130 0 5 0
# CACHED small pictures (10,000 unless given) are scanned once to fill the
# fingerprint cache, then rescanned warm: nothing is decoded the second time.
set -eu

build_dir=${1:-build}
files=${2:-50000}
total_mib=${3:-8192}
jpegs=${4:-2000}
runs=${5:-3}
cached=${6:-10000}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
for tool in jdupes rdfind findimagedupes convert-im6.q16; do
  command -v "$tool" > /dev/null || { echo "no $tool: scripts/setup installs it" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/config" "$work/cache"
python3 "$here/make_media_tree.py" exact "$work/tree" "$files" "$total_mib"

scan() {
  printf '{"id":1,"cmd":"scan_duplicate_media","args":{"request":{"root":"%s","recursive":true,"pictures":true,"videos":true,"includeCloudFiles":false,"algorithmId":"%s","rebuildFingerprints":%s,"opId":"b"}}}\n' \
    "$1" "$2" "$3" | XDG_CACHE_HOME="$work/cache" "$host" --config-dir "$work/config" | wc -c
}
ours() { scan "$work/tree" sha256-staged false; }
jdupes_run() { jdupes -r -q "$work/tree" | wc -c; }
rdfind_run() { (cd "$work" && rdfind -dryrun true "$work/tree" > /dev/null && wc -c < results.txt); }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

cold() {
  sync
  echo 3 > /proc/sys/vm/drop_caches
  "$@"
}
# COLD=0 leaves the cold runs out (the page cache of a shared machine is kept).
can_drop=no
if [ "${COLD:-1}" != 0 ] && [ "$(id -u)" = 0 ] && (echo 3 > /proc/sys/vm/drop_caches) 2> /dev/null; then can_drop=yes; fi

echo "exact: $files files, $total_mib MiB; jpegs: $jpegs; runs: $runs (median, better of two rounds)"
compare "scan_duplicate_media exact vs jdupes -r -q (warm)" ours jdupes_run
compare "scan_duplicate_media exact vs rdfind -dryrun (warm)" ours rdfind_run
if [ "$can_drop" = yes ]; then
  ours_cold() { cold ours; }
  jdupes_cold() { cold jdupes_run; }
  rdfind_cold() { cold rdfind_run; }
  compare "scan_duplicate_media exact vs jdupes -r -q (cold)" ours_cold jdupes_cold
  compare "scan_duplicate_media exact vs rdfind -dryrun (cold)" ours_cold rdfind_cold
else
  echo "cold runs skipped: dropping the page cache needs root"
fi

if [ "$jpegs" -gt 0 ]; then
  python3 "$here/make_media_tree.py" jpegs "$work/photos" "$jpegs" 4000 3000
  phash() { scan "$work/photos" phash-dct64 true; }
  dhash() { scan "$work/photos" dhash-gradient64 true; }
  fid() { findimagedupes -q -R "$work/photos" | wc -c; }
  warm_rescan() { scan "$work/photos" dhash-gradient64 false; }
  if [ "$can_drop" = yes ]; then
    phash_cold() { cold phash; }
    dhash_cold() { cold dhash; }
    fid_cold() { cold fid; }
    compare "phash-dct64 vs findimagedupes (cold)" phash_cold fid_cold
    compare "dhash-gradient64 vs findimagedupes (cold)" dhash_cold fid_cold
  else
    compare "phash-dct64 vs findimagedupes (warm)" phash fid
    compare "dhash-gradient64 vs findimagedupes (warm)" dhash fid
  fi
  printf "%-52s %8.1f ms\n" "rescan of $jpegs cached pictures (dhash)" "$(median_ms warm_rescan)"
fi

if [ "$cached" -gt 0 ]; then
  python3 "$here/make_media_tree.py" small "$work/small" "$cached"
  scan "$work/small" phash-dct64 false > /dev/null
  small_rescan() { scan "$work/small" phash-dct64 false; }
  printf "%-52s %8.1f ms\n" "warm rescan of $cached cached pictures (phash)" "$(median_ms small_rescan)"
fi
