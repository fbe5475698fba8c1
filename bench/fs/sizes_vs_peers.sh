#!/bin/sh
# Times the recursive views through the headless host (process start, walk,
# JSON reply read completely) against peer tools on the same tree, and
# prints the ratios:
#   calculate_folder_size  against  du -sb
#   read_branch_view       against  find DIR ! -type d
# on FILES files in FOLDERS folders, and the branch view once more on a tree
# below its cap of 10,001 entries (every item listed on both sides). Builds
# nothing; run by hand:
#   bench/fs/sizes_vs_peers.sh [BUILD_DIR] [FILES] [FOLDERS] [RUNS]
set -eu

build_dir=${1:-build}
files=${2:-100000}
folders=${3:-1000}
runs=${4:-9}
here=$(cd "$(dirname "$0")" && pwd)
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/config"
python3 "$here/make_size_tree.py" "$work/big" "$files" "$folders"
python3 "$here/make_size_tree.py" "$work/small" 9000 100

ask() { printf '{"id":1,"cmd":"%s","args":{"path":"%s"}}\n' "$1" "$2" | "$host" --config-dir "$work/config" | wc -c; }
host_size() { ask calculate_folder_size "$work/big"; }
du_size() { du -sb "$work/big" | wc -c; }
host_view() { ask read_branch_view "$work/big"; }
find_view() { find "$work/big" ! -type d | wc -c; }
host_view_small() { ask read_branch_view "$work/small"; }
find_view_small() { find "$work/small" ! -type d | wc -c; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

echo "tree: $files files in $folders folders; runs: $runs (median, better of two rounds)"
compare "calculate_folder_size vs du -sb" host_size du_size
compare "read_branch_view vs find ! -type d (capped)" host_view find_view
compare "read_branch_view vs find ! -type d (9,000 files)" host_view_small find_view_small
