#!/usr/bin/env bash
# `pack_plugin` of a 50 MB plugin folder (half text, half random bytes)
# through the headless host against `zip -6 -q -X -r` of the same files.
# Each side runs twice, alternating, after `sync`; the better time counts.
# Usage: bench/plugins/pack_bench.sh [build dir] [work dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${2:-$(mktemp -d)}"
host="$build/bin/tarvex-headless"
[ -x "$host" ] || { echo "no host at $host (scripts/build default)" >&2; exit 1; }
command -v zip > /dev/null || { echo "zip is not installed (scripts/setup)" >&2; exit 1; }
export XDG_DATA_HOME="$work/data"
plugin="$XDG_DATA_HOME/tarvex/plugins/bench"

if [ ! -f "$plugin/plugin.json" ]; then
  python3 "$root/bench/plugins/make_bench_plugin.py" "$plugin" . media
fi

# shellcheck source=../paired_runs.sh
. "$root/bench/paired_runs.sh"
fresh() { rm -rf "$plugin/../packed" "$work/peer.zip"; sync; }
ours_pack() {
  printf '{"id":1,"cmd":"pack_plugin","args":{"id":"bench"},"window":"main"}\n' | "$host" |
    grep -q '"id":1,"ok":' || { echo "pack_plugin failed" >&2; exit 1; }
}
zip_pack() { (cd "$plugin" && zip -6 -q -X -r "$work/peer.zip" plugin.json index.js text*.txt media); }

echo "plugin folder: $(du -sm "$plugin" | cut -f1) MB"
run_pair "pack_plugin vs zip -6 -q -X -r" ours_pack zip_pack
