#!/usr/bin/env bash
# In-place archive edits on the 1 GB mixed set packed by `zip -6`, each
# followed by a `sync` of the result, against the zip tools doing the same:
#   add one 1 KiB file        archive_copy    vs zip -q -u
#   delete one member         archive_delete  vs zip -q -d
#   copy src/ (12,000) out    archive_copy    vs unzip -q ARCHIVE 'src/*'
#   copy the set into a new   archive_copy    vs zip -6 -r -q
# One run each, side by side; the ratios are ours over theirs.
# Usage: bench/archive/edit_bench.sh [build dir] [work dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build}"
host="$root/$build/bin/tarvex-headless"
work="${2:-$(mktemp -d)}"
[[ -n "${2:-}" ]] || trap 'rm -rf "$work"' EXIT
make_set="$root/bench/archive/make_mixed_set.py"
if [[ ! -f "$make_set" ]]; then
  git -C "$root" show 597e327:bench/archive/make_mixed_set.py > "$work/make_mixed_set.py"
  make_set="$work/make_mixed_set.py"
fi
[[ -d "$work/set" ]] || python3 "$make_set" "$work/set"
[[ -f "$work/set.zip" ]] || (cd "$work/set" && zip -6 -r -q ../set.zip .)
head -c 1024 /dev/urandom > "$work/onek.bin"

ms() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
call() {  # one command through the headless host, the reply must be ok
  local reply
  reply=$(printf '%s\n' "$1" | "$host" --config-dir "$work/config")
  [[ "$reply" == *'"ok":'* ]] || { echo "host: $reply" >&2; return 1; }
}
fresh() { rm -f "$work/$1"; cp "$work/set.zip" "$work/$1"; sync; }
ratio() { awk -v a="$2" -v b="$3" -v n="$1" 'BEGIN { printf "%-28s ours %6d ms, peer %6d ms, ratio %.2f\n", n, a, b, a / b }'; }

fresh ours.zip; fresh peer.zip
ours=$(ms bash -c "$(declare -f call); host='$host' work='$work'; call '{\"id\":1,\"cmd\":\"archive_copy\",\"args\":{\"sources\":[\"$work/onek.bin\"],\"destination\":\"$work/ours.zip::\"}}' && sync '$work/ours.zip'")
peer=$(ms sh -c "cd '$work' && zip -q -u peer.zip onek.bin && sync peer.zip")
ratio "add one 1 KiB file" "$ours" "$peer"

member=$(unzip -Z1 "$work/set.zip" | grep -m1 '^src/.*[^/]$' || true)
ours=$(ms bash -c "$(declare -f call); host='$host' work='$work'; call '{\"id\":1,\"cmd\":\"archive_delete\",\"args\":{\"sources\":[\"$work/ours.zip::$member\"]}}' && sync '$work/ours.zip'")
peer=$(ms sh -c "cd '$work' && zip -q -d peer.zip '$member' && sync peer.zip")
ratio "delete one member" "$ours" "$peer"

rm -rf "$work/out-ours" "$work/out-peer"; mkdir -p "$work/out-ours" "$work/out-peer"; sync
ours=$(ms bash -c "$(declare -f call); host='$host' work='$work'; call '{\"id\":1,\"cmd\":\"archive_copy\",\"args\":{\"sources\":[\"$work/set.zip::src\"],\"destination\":\"$work/out-ours\"}}' && sync -f '$work/out-ours'")
peer=$(ms sh -c "cd '$work/out-peer' && unzip -q '$work/set.zip' 'src/*' && sync -f .")
ratio "copy src/ out (12,000 files)" "$ours" "$peer"

rm -f "$work/new-ours.zip" "$work/new-peer.zip"; sync
ours=$(ms bash -c "$(declare -f call); host='$host' work='$work'; call '{\"id\":1,\"cmd\":\"archive_copy\",\"args\":{\"sources\":[\"$work/set/src\",\"$work/set/docs\",\"$work/set/data\",\"$work/set/big\"],\"destination\":\"$work/new-ours.zip::\"}}' && sync '$work/new-ours.zip'")
peer=$(ms sh -c "cd '$work/set' && zip -6 -r -q ../new-peer.zip . && sync ../new-peer.zip")
ratio "copy the set into a new ZIP" "$ours" "$peer"
