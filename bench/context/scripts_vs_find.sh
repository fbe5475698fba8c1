#!/bin/sh
# Times `scan_script_folders` through the headless host (process start, walk,
# sort, JSON reply read completely) against `find -printf` piped to `sort` on
# the same tree of 100,000 entries, and prints the ratio. Builds nothing:
#   bench/context/scripts_vs_find.sh [BUILD_DIR] [COUNT] [RUNS]
set -eu

build_dir=${1:-build}
count=${2:-100000}
runs=${3:-7}
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

work=$(mktemp -d /var/tmp/tx-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree="$work/scripts"
# A folder per 100 entries; half the files are scripts (".sh", ".PS1").
python3 - "$tree" "$count" <<'PY'
import os, sys
root, entries = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
made = folder = 0
extensions = ("sh", "txt", "PS1", "dat")
while made < entries:
    path = os.path.join(root, f"group_{folder}")
    os.mkdir(path)
    made += 1
    for i in range(min(99, entries - made)):
        open(os.path.join(path, f"file_{i}.{extensions[i % 4]}"), "w").close()
    made += min(99, entries - made)
    folder += 1
PY
mkdir "$work/config"
request="{\"id\":1,\"cmd\":\"scan_script_folders\",\"args\":{\"paths\":[\"$tree\"]}}"

run_host() { printf '%s\n' "$request" | "$host" --config-dir "$work/config" | wc -c; }
run_find() { find "$tree" -printf '%P %s %T@\n' | sort | wc -c; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

echo "entries: $count, reply: $(run_host) bytes, runs: $runs (median)"
compare "scan_script_folders via tarvex-headless" run_host run_find
