#!/usr/bin/env bash
# The loopback media origin against lighttpd on one 1 GiB file, in one run:
# whole-file GETs, then 256 ranges of 1 MiB at random offsets fetched over one
# connection, each timed with curl to /dev/null; medians of RUNS, the two
# servers interleaved.
#
#   bench/viewers/media_origin_vs_lighttpd.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-5}"
server="$build/bench/media_origin_server"
[[ -x "$server" ]] || { echo "build $server first (scripts/build default)" >&2; exit 2; }
command -v lighttpd >/dev/null || { echo "lighttpd is missing (scripts/setup installs it)" >&2; exit 2; }

work="$(mktemp -d /tmp/tx-media-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

dd if=/dev/urandom of="$work/data.bin" bs=1M count=1024 status=none

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.log"
CONF
lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)

mkfifo "$work/in"
"$server" < "$work/in" > "$work/origin" &
pids+=($!)
exec 3> "$work/in"  # held open: the server runs until it closes
for _ in $(seq 100); do [[ -s "$work/origin" ]] && break; sleep 0.1; done
read -r origin_port secret < "$work/origin"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

ours="http://127.0.0.1:$origin_port/$secret/$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$work/data.bin")"
theirs="http://127.0.0.1:$port/data.bin"

ranges_config() {  # url -> a curl config of 256 ranged GETs
  python3 - "$1" <<'PY'
import random, sys
random.seed(7)
size, mib = 1 << 30, 1 << 20
for i in range(256):
    start = random.randrange(0, size - mib)
    if i: print("next")
    print(f'url = "{sys.argv[1]}"\nrange = "{start}-{start + mib - 1}"\noutput = "/dev/null"')
PY
}
ranges_config "$ours" > "$work/ours.cfg"
ranges_config "$theirs" > "$work/theirs.cfg"

seconds() {  # wall time of one curl run (a config's "next" drops options given before it)
  local start end
  start="$(date +%s.%N)"
  curl -s -f -o /dev/null "$@"
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

seconds "$ours" > /dev/null; seconds "$theirs" > /dev/null  # warm the page cache
: > "$work/w_ours"; : > "$work/w_theirs"; : > "$work/r_ours"; : > "$work/r_theirs"
for _ in $(seq "$runs"); do
  seconds "$ours" >> "$work/w_ours"
  seconds "$theirs" >> "$work/w_theirs"
  seconds -K "$work/ours.cfg" >> "$work/r_ours"
  seconds -K "$work/theirs.cfg" >> "$work/r_theirs"
done
report() {
  local a b
  a="$(median < "$work/$2")"; b="$(median < "$work/$3")"
  awk -v n="$1" -v a="$a" -v b="$b" 'BEGIN {printf "%-28s ours %.3f s  lighttpd %.3f s  ratio %.2f\n", n, a, b, a / b}'
}
report "1 GiB whole file" w_ours w_theirs
report "256 x 1 MiB ranges" r_ours r_theirs
