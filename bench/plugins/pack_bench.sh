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
  python3 - "$plugin" <<'PY'
import os, random, sys
src = sys.argv[1]
os.makedirs(os.path.join(src, "media"), exist_ok=True)
open(os.path.join(src, "plugin.json"), "w").write(
    '{"id":"bench","name":"Bench","version":"1.0.0","author":"A","description":"D","type":"tool",'
    '"entryPoint":"index.js","capabilities":{"readonly":true}}')
open(os.path.join(src, "index.js"), "w").write("self.provider = {};\n")
words = "plugin package archive folder entry deflate manifest media screenshot release".split()
rng = random.Random(7)
for i in range(25):  # 25 x 1 MB of text
    text = " ".join(rng.choice(words) for _ in range(140_000))[:1_000_000]
    open(os.path.join(src, f"text{i}.txt"), "w").write(text)
for i in range(25):  # 25 x 1 MB of random bytes
    open(os.path.join(src, "media", f"blob{i}.bin"), "wb").write(os.urandom(1_000_000))
PY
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
