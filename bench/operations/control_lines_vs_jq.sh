#!/bin/sh
# Times 10,000 operation control lines (register, pause, resume and cancel of
# 2,500 operations) through the headless host against `jq -c .` reading the
# same lines, and prints the ratio. Builds nothing; run by hand:
#   bench/operations/control_lines_vs_jq.sh [BUILD_DIR] [RUNS]
set -eu

build_dir=${1:-build}
runs=${2:-9}
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
command -v jq > /dev/null || { echo "jq is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lines="$work/lines.ndjson"
awk 'BEGIN {
  n = 0
  for (i = 0; i < 2500; i++) {
    split("register_operation pause_operation resume_operation cancel_operation", cmds, " ")
    for (c = 1; c <= 4; c++)
      printf "{\"id\":%d,\"cmd\":\"%s\",\"args\":{\"opId\":\"op-%d\"},\"window\":\"main\"}\n", n++, cmds[c], i
  }
}' > "$lines"

# A fresh configuration folder per run: every cancel writes a health record.
run_host() {
  rm -rf "$work/config"
  mkdir "$work/config"
  "$host" --config-dir "$work/config" < "$lines" | wc -l
}
run_jq() { jq -c . < "$lines" | wc -l; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

replies=$(run_host)
host_ms=$(median_ms run_host)
jq_ms=$(median_ms run_jq)

echo "lines: $(wc -l < "$lines"), host replies: $replies, runs: $runs (median)"
echo "tarvex-headless: $host_ms ms"
echo "jq -c .:         $jq_ms ms"
awk -v h="$host_ms" -v j="$jq_ms" 'BEGIN { printf "ratio host/jq: %.2f (target: at most 2)\n", h / j }'
