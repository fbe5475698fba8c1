#!/usr/bin/env bash
# create_archive of one folder through the headless host (host start
# included) against `zip -r -6 -q`, each followed by `sync` because the
# publication is durable. The folder is the third argument (the 1 GB mixed
# set, for instance), or a generated mix of ~190 MB: text, incompressible
# data and a few large files in nested folders.
# Usage: bench/archive/create_bench.sh [build dir] [runs] [source folder]
peers="zip python3"
. "$(cd "$(dirname "$0")/.." && pwd)/host_setup.sh"

source_dir=${3:-}
if [ -z "$source_dir" ]; then
  source_dir="$work/set"
  python3 - "$source_dir" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(21)
words = [f"word{i}" for i in range(5000)]
for i in range(3000):
    folder = os.path.join(root, f"d{i % 17}", f"s{i % 5}")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"f{i:05d}")
    if i % 3 == 0:
        data = os.urandom(rng.randint(1, 64 * 1024))
    else:
        data = " ".join(rng.choice(words) for _ in range(rng.randint(10, 6000))).encode()
    with open(path, "wb") as out:
        out.write(data)
for i in range(4):
    with open(os.path.join(root, f"large{i}.bin"), "wb") as out:
        block = os.urandom(1 << 20) if i % 2 else (b"log line with a counter 0123456789\n" * 30000)
        for _ in range(35):
            out.write(block)
PY
fi
source_dir=$(cd "$source_dir" && pwd)
printf '{"id":1,"cmd":"create_archive","args":{"sources":["%s"],"destination":"%s","overwriteExisting":true}}\n' \
  "$source_dir" "$work/ours.zip" > "$lines"

ours() { rm -f "$work/ours.zip"; run_host; sync; }
peer() { rm -f "$work/peer.zip"; (cd "$(dirname "$source_dir")" && zip -r -6 -q "$work/peer.zip" "$(basename "$source_dir")"); sync; }

bytes=$(du -sb "$source_dir" | cut -f1)
echo "source: $source_dir, $bytes bytes"
compare "create_archive (Deflate 6) vs zip -r -6 -q" ours peer
ls -l "$work/ours.zip" "$work/peer.zip" | awk '{ print $5, $9 }'
