#!/bin/sh
# Queues 1,000 local copies of 10 files each through the headless host and
# claims every one (each claim identifies the 10 sources and the destination
# again), against GNU stat reading device, inode, size, time and mode of the
# same 10,000 paths; prints the ratio. Builds nothing; run by hand:
#   bench/operations/queue_vs_stat.sh [BUILD_DIR] [RUNS]
# (the timing itself is queue_phases.py beside this script)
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
# A shell can only poll for that moment (a few milliseconds a look, each a
# process of its own, all inside the host's timed run), so Python drives
# both sides, waiting on the replies with a blocking read.
head -n 1000 "$lines" > "$work/queue-lines"
tail -n 1000 "$lines" > "$work/claim-lines"
python3 "$(dirname "$0")/queue_phases.py" "$host" "$work" "$runs"
echo "target: at most 1.5"
