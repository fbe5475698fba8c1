#!/usr/bin/env bash
# Root listing of a 100,000-entry ZIP: one `read_archive` call through the
# headless host (host start included) against `bsdtar -tf` and `unzip -l`,
# best of five runs each. Usage: bench/archive/listing_bench.sh [build dir]
set -euo pipefail
build="${1:-build}"
host="$(cd "$(dirname "$0")/../.." && pwd)/$build/bin/tarvex-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$work/many.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(100_000):
        z.writestr(f"dir{i % 100:02d}/sub{i % 7}/file{i:06d}.txt", f"content {i}\n")
PY
call='{"id":1,"cmd":"read_archive","args":{"archivePath":"'"$work/many.zip"'","internalPath":""}}'
best() {
  local best_ms=999999
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    local ms=$(( (end - start) / 1000000 ))
    (( ms < best_ms )) && best_ms=$ms
  done
  echo "$best_ms"
}
ours=$(best sh -c "echo '$call' | TMPDIR='$work' '$host'")
bsdtar_ms=$(best bsdtar -tf "$work/many.zip")
unzip_ms=$(best unzip -l "$work/many.zip")
echo "read_archive root of 100,000 entries: ${ours} ms; bsdtar -tf ${bsdtar_ms} ms; unzip -l ${unzip_ms} ms"
awk -v a="$ours" -v b="$bsdtar_ms" -v c="$unzip_ms" 'BEGIN { printf "ratios: %.2f x bsdtar -tf, %.2f x unzip -l\n", a / b, a / c }'
