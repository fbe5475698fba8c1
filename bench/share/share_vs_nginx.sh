#!/usr/bin/env bash
# A web share against nginx, both on one private address inside a network
# namespace of their own, in one run: a 1 GiB file whole and read by 8
# parallel ranged readers (curl, medians of RUNS, the servers interleaved),
# then wrk with 32 connections on a 100-entry listing (nginx: autoindex) and
# on a 4 KiB file; last, 10 s of wrk on the listing with the host's resident
# memory before and after.
#
#   bench/share/share_vs_nginx.sh [BUILD_DIR] [RUNS]     (as root)
set -euo pipefail
if [[ -z "${TX_IN_NAMESPACE:-}" ]]; then
  exec unshare -n env TX_IN_NAMESPACE=1 bash ${TX_TRACE:+-x} "$0" "$@"
fi
build="${1:-build}"
runs="${2:-3}"
host="$build/bin/tarvex-headless"
[[ -x "$host" ]] || { echo "build $host first (scripts/build default)" >&2; exit 2; }
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 2; }
done
ip link set lo up
ip addr add 10.77.0.1/24 dev lo
ip addr add 10.77.0.2/24 dev lo

work="$(mktemp -d /tmp/tx-share-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/shared/listing" "$work/config" "$work/nginx"
dd if=/dev/urandom of="$work/shared/data.bin" bs=1M count=1024 status=none
head -c 4096 /dev/urandom > "$work/shared/small.bin"
for i in $(seq 100); do head -c $((i * 37)) /dev/zero > "$work/shared/listing/entry-$i.txt"; done

port=8099
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx;
  server { listen 10.77.0.1:$port; root $work/shared; autoindex on; }
}
CONF
nginx -c "$work/nginx.conf" &
pids+=($!)

mkfifo "$work/in"
"$host" --config-dir "$work/config" < "$work/in" > "$work/out" &
host_pid=$!
pids+=($host_pid)
exec 3> "$work/in"
printf '%s\n' "{\"id\":1,\"cmd\":\"quick_server_start\",\"args\":{\"request\":{\"paths\":[\"$work/shared\"],\"profileId\":\"personal\",\"restrictedPaths\":[],\"address\":\"10.77.0.1\",\"folderContents\":true}},\"window\":\"main\"}" >&3
for _ in $(seq 100); do grep -q '"id":1' "$work/out" 2>/dev/null && break; sleep 0.1; done
share="$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["ok"]["url"])' "$work/out")"
for _ in $(seq 100); do curl -s -o /dev/null "http://10.77.0.1:$port/" && break; sleep 0.1; done
theirs="http://10.77.0.1:$port/"

seconds() {
  local start end
  start="$(date +%s.%N)"
  "$@"
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
whole() { curl -s -f --interface 10.77.0.2 -o /dev/null "$1data.bin"; }
ranged() {  # 8 readers, one eighth each
  local part=$(((1 << 30) / 8)) i readers=()
  for i in $(seq 0 7); do
    curl -s -f --interface 10.77.0.2 -o /dev/null -r "$((i * part))-$(((i + 1) * part - 1))" "$1data.bin" &
    readers+=($!)
  done
  for i in "${readers[@]}"; do wait "$i"; done
}
whole "$share"; whole "$theirs"
for case in whole ranged; do : > "$work/${case}_ours"; : > "$work/${case}_theirs"; done
for _ in $(seq "$runs"); do
  for case in whole ranged; do
    seconds "$case" "$share" >> "$work/${case}_ours"
    seconds "$case" "$theirs" >> "$work/${case}_theirs"
  done
done
rate() { wrk -t 4 -c 32 -d "$2" "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "case ours theirs ours/theirs"
for case in whole ranged; do
  a="$(median < "$work/${case}_ours")"; b="$(median < "$work/${case}_theirs")"
  echo "$case ${a}s ${b}s throughput $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')"
done
a="$(rate "${share}listing/" 5s)"; b="$(rate "${theirs}listing/" 5s)"
echo "listing ${a}/s ${b}/s $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
a="$(rate "${share}small.bin" 5s)"; b="$(rate "${theirs}small.bin" 5s)"
echo "4KiB ${a}/s ${b}/s $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
before="$(awk '/VmRSS/ {print $2}' "/proc/$host_pid/status")"
wrk -t 4 -c 32 -d 10s "${share}listing/" | grep -E "requests in|Non-2xx|Socket errors" || true
after="$(awk '/VmRSS/ {print $2}' "/proc/$host_pid/status")"
echo "host RSS before ${before} kB, after ${after} kB"
