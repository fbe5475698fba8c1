#!/bin/sh
# Queues 1,000 local copies of 10 files each through the headless host and
# claims every one (each claim identifies the 10 sources and the destination
# again), against GNU stat reading device, inode, size, time and mode of the
# same 10,000 paths; prints the ratio. Builds nothing; run by hand:
#   bench/operations/queue_vs_stat.sh [BUILD_DIR] [RUNS]
set -eu

. "$(cd "$(dirname "$0")/.." && pwd)/host_setup.sh"
mkdir "$work/src" "$work/dst"
i=0
while [ "$i" -lt 10000 ]; do
  : > "$work/src/f$i"
  i=$((i + 1))
done
find "$work/src" -type f | sort > "$work/paths"

awk -v src="$work/src" -v dst="$work/dst" 'BEGIN {
  n = 0
  for (e = 0; e < 1000; e++) {
    s = ""
    for (k = 0; k < 10; k++) s = s sprintf("%s\"%s/f%d\"", (k ? "," : ""), src, e * 10 + k)
    printf "{\"id\":%d,\"cmd\":\"queue_local_operation\",\"args\":{\"id\":\"queued-%04d\",\"request\":{\"kind\":\"copy\",\"sources\":[%s],\"destination\":\"%s\",\"profileId\":\"p\",\"permanentDelete\":false,\"skipExisting\":false}}}\n", n++, e, s, dst
  }
  for (e = 0; e < 1000; e++)
    printf "{\"id\":%d,\"cmd\":\"queue_claim_operation\",\"args\":{\"id\":\"queued-%04d\"}}\n", n++, e
}' > "$lines"

run_stat() { xargs -a "$work/paths" stat -c '%d %i %s %Y %f' | wc -l; }


refusals() {
  rm -rf "$work/config"
  mkdir "$work/config"
  "$host" --config-dir "$work/config" < "$lines" | grep -c '"err"\|"ok":null' || true
}
errors=$(refusals)
echo "lines: $(wc -l < "$lines"), refused or empty: $errors, runs: $runs (median)"
compare "queue 1,000 x 10 sources and claim them (host)" run_host run_stat
echo "target: at most 1.5"
