#!/usr/bin/env bash
# A web share (also a media share) against nginx serving the same folder,
# both on one private address inside a network namespace of their own, both
# servers pinned to the same cores (SERVER_CPUS, default 2,3) and every
# client to others (CLIENT_CPUS, default 4-7). Warm turns first, then RUNS
# turns with the servers alternating; best and median of each side:
#
#   whole      one 1 GiB download with curl (time)
#   small1     4 KiB files of a 10,000-file folder, one after another on one
#              keep-alive connection (wrk -c 1, each request a different file)
#   small32    the same with 32 connections (wrk -c 32)
#   listing    the share's page of that 10,000-entry folder against nginx's
#              autoindex of it, on one keep-alive connection (time a page)
#   browse     a Browse of the same folder's 10,000 items, paged as the
#              share answers (every page asked in turn on one connection),
#              against the same autoindex
#
# The ratios come last: time ours/theirs (whole, small1, listing, browse)
# and request rate ours/theirs (small32).
#
#   bench/share/share_vs_nginx.sh [BUILD_DIR] [RUNS]     (as root)
set -euo pipefail
if [[ -z "${TX_IN_NAMESPACE:-}" ]]; then
  exec unshare -n env TX_IN_NAMESPACE=1 bash ${TX_TRACE:+-x} "$0" "$@"
fi
build="${1:-build}"
runs="${2:-5}"
server_cpus="${SERVER_CPUS:-2,3}"
client_cpus="${CLIENT_CPUS:-4-7}"
seconds_per_rate="${RATE_SECONDS:-4}"
host="$build/bin/tarvex-headless"
[[ -x "$host" ]] || { echo "build $host first (scripts/build default)" >&2; exit 2; }
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 2; }
done
ip link set lo up
ip link set lo multicast on
ip addr add 10.77.0.1/24 dev lo
ip addr add 10.77.0.2/24 dev lo
ip route add 239.0.0.0/8 dev lo

work="$(mktemp -d /tmp/tx-share-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/shared/many" "$work/config" "$work/nginx"
dd if=/dev/urandom of="$work/shared/data.bin" bs=1M count=1024 status=none
head -c 4096 /dev/urandom > "$work/small.bin"
python3 - "$work/shared/many" "$work/small.bin" <<'PY'
import os, sys
data = open(sys.argv[2], "rb").read()
for i in range(1, 10001):
    with open(os.path.join(sys.argv[1], f"track-{i:05}.mp3"), "wb") as f:
        f.write(data)
PY

port=8099
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 2;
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
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" &
pids+=($!)

mkfifo "$work/in"
taskset -c "$server_cpus" "$host" --config-dir "$work/config" < "$work/in" > "$work/out" 2> "$work/host.err" &
host_pid=$!
pids+=($host_pid)
exec 3> "$work/in"
printf '%s\n' "{\"id\":1,\"cmd\":\"quick_server_start\",\"args\":{\"request\":{\"name\":\"Bench\",\"paths\":[\"$work/shared\"],\"profileId\":\"personal\",\"restrictedPaths\":[],\"address\":\"10.77.0.1\",\"folderContents\":true,\"webShare\":true,\"mediaShare\":true}},\"window\":\"main\"}" >&3
for _ in $(seq 100); do grep -q '"id":1' "$work/out" 2>/dev/null && break; sleep 0.1; done
read -r share share_id < <(python3 -c 'import json,sys; ok=json.loads(open(sys.argv[1]).readline())["ok"]; print(ok["url"], ok["id"])' "$work/out")
for _ in $(seq 100); do curl -s -o /dev/null "http://10.77.0.1:$port/" && break; sleep 0.1; done
theirs="http://10.77.0.1:$port/"
ours_port="$(echo "$share" | sed -E 's#^http://[^:]+:([0-9]+)/.*#\1#')"

client() { taskset -c "$client_cpus" "$@"; }
seconds() {
  local start end
  start="$(date +%s.%N)"
  "$@"
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
best_median() { sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m}'; }
best_median_high() { sort -gr | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m}'; }

whole() { client curl -s -f --interface 10.77.0.2 -o /dev/null "$1data.bin"; }

cat > "$work/files.lua" <<'LUA'
local prefix = os.getenv("FILES_PREFIX")
local i = math.random(0, 9999)
request = function()
  i = (i + 1) % 10000
  return wrk.format("GET", string.format("%strack-%05d.mp3", prefix, i + 1))
end
LUA
# Requests a second over the 10,000 files; $1 the path prefix on $2's server.
files_rate() {
  FILES_PREFIX="$1" client wrk -t "$3" -c "$4" -d "${seconds_per_rate}s" -s "$work/files.lua" "$2" |
    awk '/Non-2xx/ {bad = 1} /Requests\/sec/ {rate = $2} END {if (bad) print "errors"; else print rate}'
}

# Seconds a page: the listing or an autoindex fetched COUNT times on one
# connection, or every Browse page of the folder asked in turn.
cat > "$work/pages.py" <<'PY'
import http.client, re, sys, time
kind, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
connection = http.client.HTTPConnection("10.77.0.1", port, source_address=("10.77.0.2", 0))
def get():
    connection.request("GET", path)
    answer = connection.getresponse()
    body = answer.read()
    assert answer.status == 200, answer.status
    return body
def browse_all():
    start, total, seen = 0, None, 0
    while total is None or seen < total:
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:Browse xmlns:u="{CDS}"><ObjectID>r:many</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>'
                f'<Filter>*</Filter><StartingIndex>{start}</StartingIndex><RequestedCount>0</RequestedCount>'
                '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')
        connection.request("POST", path, body=body.encode(),
                           headers={"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{CDS}#Browse"'})
        answer = connection.getresponse()
        text = answer.read()
        assert answer.status == 200, answer.status
        returned = int(re.search(rb"<NumberReturned>(\d+)<", text).group(1))
        total = int(re.search(rb"<TotalMatches>(\d+)<", text).group(1))
        assert returned > 0
        seen += returned
        start += returned
    assert total == 10000, total
job = browse_all if kind == "browse" else get
job()
started = time.perf_counter()
for _ in range(count):
    job()
print((time.perf_counter() - started) / count)
PY
pages() { client python3 "$work/pages.py" "$@"; }

ours_files="/$share_id/many/"
# Warm: both sides read everything once.
whole "$share"; whole "$theirs"
files_rate "$ours_files" "$share" 1 1 > /dev/null; files_rate "/many/" "$theirs" 1 1 > /dev/null
for f in whole_ours whole_theirs small1_ours small1_theirs small32_ours small32_theirs listing_ours listing_theirs browse_ours; do
  : > "$work/$f"
done
for turn in $(seq "$runs"); do
  seconds whole "$share" >> "$work/whole_ours"
  seconds whole "$theirs" >> "$work/whole_theirs"
  files_rate "$ours_files" "$share" 1 1 >> "$work/small1_ours"
  files_rate "/many/" "$theirs" 1 1 >> "$work/small1_theirs"
  files_rate "$ours_files" "$share" 4 32 >> "$work/small32_ours"
  files_rate "/many/" "$theirs" 4 32 >> "$work/small32_theirs"
  pages listing "$ours_port" "$ours_files" 20 >> "$work/listing_ours"
  pages listing "$port" "/many/" 20 >> "$work/listing_theirs"
  pages browse "$ours_port" "/_tx/$share_id/control/cds" 5 >> "$work/browse_ours"
  echo "turn $turn done, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
if grep -q errors "$work"/small*; then echo "a rate run had non-2xx answers" >&2; exit 1; fi

before="$(awk '/VmRSS/ {print $2}' "/proc/$host_pid/status")"
echo "host RSS after the turns ${before} kB; load $(cut -d' ' -f1-3 /proc/loadavg); servers on $server_cpus, clients on $client_cpus"
echo "job: best median (ours) | best median (theirs) | ratio best, ratio median"
report() {  # $1 job, $2 ours file, $3 theirs file, $4 time|rate
  local ours theirs
  if [[ "$4" == rate ]]; then
    ours="$(best_median_high < "$work/$2")"; theirs="$(best_median_high < "$work/$3")"
  else
    ours="$(best_median < "$work/$2")"; theirs="$(best_median < "$work/$3")"
  fi
  awk -v job="$1" -v kind="$4" -v o="$ours" -v t="$theirs" 'BEGIN {
    split(o, a, " "); split(t, b, " ")
    unit = kind == "rate" ? "/s" : " s"
    printf "%-8s %s%s %s%s | %s%s %s%s | %s %.2f %.2f\n", job, a[1], unit, a[2], unit, b[1], unit, b[2], unit,
      kind == "rate" ? "rate ours/theirs" : "time ours/theirs", a[1] / b[1], a[2] / b[2]
  }'
}
report whole whole_ours whole_theirs time
# One connection: time a file is the inverse of the rate.
awk '{print 1 / $1}' "$work/small1_ours" > "$work/small1_ours_t"
awk '{print 1 / $1}' "$work/small1_theirs" > "$work/small1_theirs_t"
report small1 small1_ours_t small1_theirs_t time
report small32 small32_ours small32_theirs rate
report listing listing_ours listing_theirs time
report browse browse_ours listing_theirs time
