#!/bin/sh
# Times `read_directory` through the headless host (process start, listing,
# sorting, JSON reply read completely) against `find -printf` and `ls -f` on
# the same folder, all on the same CPUS (default 0,1), and prints the
# ratios, the one against find last. Builds nothing; run by hand:
#   bench/fs/listing_vs_find.sh [BUILD_DIR] [COUNT] [RUNS] [CPUS]
set -eu

build_dir=${1:-build}
count=${2:-100000}
runs=${3:-7}
pin="taskset -c ${4:-0,1}"
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder="$work/listing"
python3 "$here/make_listing_folder.py" "$folder" "$count"
request="{\"id\":1,\"cmd\":\"read_directory\",\"args\":{\"path\":\"$folder\"}}"
mkdir "$work/config"

run_host() { printf '%s\n' "$request" | $pin "$host" --config-dir "$work/config" | wc -c; }
run_find() { $pin find "$folder" -maxdepth 1 -printf '%f %s %T@\n' | wc -c; }
run_ls() { $pin ls -f "$folder" | wc -c; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

bytes=$(run_host)
host_ms=$(median_ms run_host)
find_ms=$(median_ms run_find)
ls_ms=$(median_ms run_ls)

echo "items: $count, reply: $bytes bytes, runs: $runs (median), cpus ${4:-0,1}, load $(cut -d' ' -f1 /proc/loadavg)"
echo "read_directory via tarvex-headless: $host_ms ms"
echo "find -maxdepth 1 -printf:           $find_ms ms"
echo "ls -f:                              $ls_ms ms"
awk -v h="$host_ms" -v f="$find_ms" -v l="$ls_ms" \
  'BEGIN { printf "ratio host/ls:   %.2f\nratio host/find: %.2f\n", h / l, h / f }'
