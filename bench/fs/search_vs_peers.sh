#!/bin/sh
# Times the native search through the headless host (process start, walk,
# JSON reply read completely) against peer tools on the same data, and
# prints the ratios:
#   name search over ENTRIES entries       against  find DIR -name '*report*'
#   content search over 100 MB in 5,000 files  against  grep -r -i -l -F (and rg -i -l -F)
#   match_file_content on 8 MiB (in-process)   against  grep -c -i -F on that file
# and the content search of the text tree in process (no host start), and
# the host's start alone: a trivial call (path_exists) answered in full.
# The host and the peers run on the same CPUS (default 0,1), so the peers'
# threads and ours have the same cores; the ratio against rg comes last.
# Builds nothing; run by hand:
#   bench/fs/search_vs_peers.sh [BUILD_DIR] [ENTRIES] [RUNS] [CPUS]
set -eu

build_dir=${1:-build}
entries=${2:-200000}
runs=${3:-9}
cpus=${4:-0,1}
pin="taskset -c $cpus"
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
bench="$build_dir/bench/search_content_bench"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/config"
python3 "$here/make_search_tree.py" names "$work/names" "$entries"
python3 "$here/make_search_tree.py" text "$work/text" 5000 100

search() {
  printf '{"id":1,"cmd":"search_files_v2","args":{"request":%s}}\n' "$1" |
    $pin "$host" --config-dir "$work/config" | wc -c
}
host_names() { search "{\"path\":\"$work/names\",\"query\":\"report\",\"isRegex\":false,\"provider\":\"native\"}"; }
find_names() { $pin find "$work/names" -name '*report*' | wc -c; }
host_text() {
  search "{\"path\":\"$work/text\",\"query\":\"\",\"isRegex\":false,\"contentQuery\":\"zebra crossing\",\"provider\":\"native\"}"
}
grep_text() { $pin grep -r -i -l -F 'zebra crossing' "$work/text" | wc -c || true; }
rg_text() { $pin rg -i -l -F 'zebra crossing' "$work/text" | wc -c || true; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

echo "names: $entries entries; text: 5,000 files, 100 MB; runs: $runs (median, better of two rounds); cpus $cpus; load $(cut -d' ' -f1 /proc/loadavg)"
compare "search_files_v2 name vs find -name" host_names find_names
compare "search_files_v2 content vs grep -r -i -l -F" host_text grep_text

if [ -x "$bench" ]; then
  file="$work/eight.txt"
  line='The Quick brown fox jumps over the lazy dog, 0123456789 times a day'
  yes "$line" | head -c 8388608 > "$file"
  grep_count() { grep -c -i -F 'zebra crossing' "$file" || true; }
  peer=$(median_ms grep_count)
  ours=$(TX_SEARCH_BENCH_FILE="$file" "$bench" --benchmark_filter=BM_CaseInsensitiveText \
           --benchmark_format=csv 2>/dev/null | awk -F, '/BM_CaseInsensitiveText/ { print $3 }')
  awk -v a="$ours" -v b="$peer" 'BEGIN {
    printf "%-52s %8.1f ms  peer %8.1f ms  ratio %.2f (grep includes process start)\n",
           "match_file_content 8 MiB vs grep -c -i -F", a, b, a / b }'
  tree=$(TX_SEARCH_BENCH_TREE="$work/text" "$bench" --benchmark_filter=BM_TreeSearch --benchmark_repetitions="$runs" \
           --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
         awk -F, '/BM_TreeSearch.*median/ { print $3 }')
  printf "%-52s %8.1f ms  (median, no host start)\n" "content search of the text tree in process" "$tree"
fi
host_start() {
  printf '{"id":1,"cmd":"path_exists","args":{"path":"/"}}\n' | $pin "$host" --config-dir "$work/config" | wc -c
}
printf "%-52s %8.1f ms  (median: process start, one trivial call, exit)\n" "host start" "$(median_ms host_start)"
if command -v rg > /dev/null; then compare "search_files_v2 content vs rg -i -l -F" host_text rg_text; fi
