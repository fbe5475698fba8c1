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
# The host runs calls side by side: the claims go in once every entry is
# queued (1,000 replies out), or some would find their entry not there yet.
head -n 1000 "$lines" > "$work/queue-lines"
tail -n 1000 "$lines" > "$work/claim-lines"
mkfifo "$work/input"
run_host() {
  rm -rf "$work/config"
  mkdir "$work/config"
  "$host" --config-dir "$work/config" < "$work/input" > "$work/output" &
  exec 3> "$work/input"
  cat "$work/queue-lines" >&3
  while [ "$(wc -l < "$work/output")" -lt 1000 ]; do sleep 0.002; done
  cat "$work/claim-lines" >&3
  exec 3>&-
  wait
  wc -l < "$work/output"
}

run_stat() { xargs -a "$work/paths" stat -c '%d %i %s %Y %f' | wc -l; }


claimed() {
  run_host > /dev/null
  grep -c '"error":null' "$work/output" || true
}
handed_out=$(claimed)
echo "lines: $(wc -l < "$lines"), entries claimed unchanged: $handed_out, runs: $runs (median)"
compare "queue 1,000 x 10 sources and claim them (host)" run_host run_stat
echo "target: at most 1.5"
