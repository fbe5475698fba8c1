#!/bin/sh
# Times 10,000 operation control lines (register, pause, resume and cancel of
# 2,500 operations) through the headless host against `jq -c .` reading the
# same lines, and prints the ratio. Builds nothing; run by hand:
#   bench/operations/control_lines_vs_jq.sh [BUILD_DIR] [RUNS]
set -eu

peers="jq"
. "$(cd "$(dirname "$0")/.." && pwd)/host_setup.sh"
awk 'BEGIN {
  n = 0
  for (i = 0; i < 2500; i++) {
    split("register_operation pause_operation resume_operation cancel_operation", cmds, " ")
    for (c = 1; c <= 4; c++)
      printf "{\"id\":%d,\"cmd\":\"%s\",\"args\":{\"opId\":\"op-%d\"},\"window\":\"main\"}\n", n++, cmds[c], i
  }
}' > "$lines"

run_jq() { jq -c . < "$lines" | wc -l; }

replies=$(run_host)
host_ms=$(median_ms run_host)
jq_ms=$(median_ms run_jq)

echo "lines: $(wc -l < "$lines"), host replies: $replies, runs: $runs (median)"
echo "tarvex-headless: $host_ms ms"
echo "jq -c .:         $jq_ms ms"
awk -v h="$host_ms" -v j="$jq_ms" 'BEGIN { printf "ratio host/jq: %.2f (target: at most 2)\n", h / j }'
