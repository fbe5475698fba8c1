#!/bin/sh
# One provider operation begun, then 10,000 checkpoints (it ends with the host) through the headless host
# against `jq -c .` reading the same lines; prints the ratio. Builds
# nothing; run by hand:
#   bench/operations/checkpoints_vs_jq.sh [BUILD_DIR] [RUNS]
set -eu

peers="jq"
. "$(cd "$(dirname "$0")/.." && pwd)/host_setup.sh"
awk 'BEGIN {
  printf "{\"id\":0,\"cmd\":\"begin_provider_operation\",\"args\":{\"opId\":\"prov-1\",\"operation\":\"copy\",\"filesTotal\":10000}}\n"
  for (i = 1; i <= 10000; i++)
    printf "{\"id\":%d,\"cmd\":\"checkpoint_provider_operation\",\"args\":{\"opId\":\"prov-1\",\"operation\":\"copy\",\"currentItem\":\"sftp-1://host/dir/item-%d\",\"filesProcessed\":%d,\"filesTotal\":10000}}\n", i, i, i
}' > "$lines"

run_jq() { jq -c . < "$lines" | wc -l; }

echo "lines: $(wc -l < "$lines"), host output lines: $(run_host), runs: $runs (median)"
compare "10,000 provider checkpoints (host)" run_host run_jq
echo "target: at most 2"
