#!/usr/bin/env bash
# Extraction of the 1 GB mixed set through the headless host against the
# peer tools, each run followed by `sync` (publication is durable, so the
# peers' page-cache writes are flushed too):
#   a ZIP made by `zip -6 -r`:   `extract_archive`  vs  `unzip -q`
#   a 7z made by `7zz a`:         `extract_archive`  vs  `bsdtar -xf`
#   the ZIP again over its own result (every file kept): vs the first run
#   the ZIP tested:               `test_archive`     vs  `unzip -tq`
# Each side runs twice, alternating, and the better time counts.
# Usage: bench/archive/extract_bench.sh [build dir] [work dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=mixed_set_archives.sh
. "$root/bench/archive/mixed_set_archives.sh"

ours() {  # archive destination
  printf '{"id":1,"cmd":"extract_archive","args":{"archivePath":"%s","destination":"%s","preservePaths":true,"overwriteExisting":false}}\n' "$1" "$2" |
    TMPDIR="$work" "$host" | grep -q '"id":1,"ok":' || { echo "extract_archive failed on $1" >&2; exit 1; }
}
# shellcheck source=../paired_runs.sh
. "$root/bench/paired_runs.sh"
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; sync; }

ours_zip() { ours "$work/set.zip" "$work/out"; }
unzip_zip() { unzip -q "$work/set.zip" -d "$work/out"; }
ours_7z() { ours "$work/set.7z" "$work/out"; }
bsdtar_7z() { bsdtar -xf "$work/set.7z" -C "$work/out"; }

ours_test() {
  printf '{"id":1,"cmd":"test_archive","args":{"archivePath":"%s"}}\n' "$work/set.zip" |
    TMPDIR="$work" "$host" | grep -q '"id":1,"ok":' || { echo "test_archive failed" >&2; exit 1; }
}
unzip_test() { unzip -tq "$work/set.zip" > /dev/null; }

run_pair "ZIP test vs unzip -tq" ours_test unzip_test
run_pair "ZIP extract vs unzip -q" ours_zip unzip_zip
run_pair "7z extract vs bsdtar -xf" ours_7z bsdtar_7z
fresh; first=$(timed ours_zip); again=$(timed ours_zip)
awk -v a="$again" -v b="$first" 'BEGIN { printf "ZIP extract again over its result: %d ms, first %d ms, ratio %.2f\n", a, b, a / b }'
