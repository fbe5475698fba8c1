#!/usr/bin/env bash
# In-place archive edits on the 1 GB mixed set packed by `zip -6`, each
# followed by a `sync` of the result, against the zip tools doing the same:
#   add one 1 KiB file        archive_copy    vs zip -q -u
#   delete one member         archive_delete  vs zip -q -d
#   copy src/ (12,000) out    archive_copy    vs unzip -q ARCHIVE 'src/*'
#   copy the set into a new   archive_copy    vs zip -6 -r -q
# Ours and the peer alternate, ROUNDS times each (default 3); the best of
# each side is compared, and the load average is printed with each line,
# since a shared machine moves both sides together only roughly.
# Usage: bench/archive/edit_bench.sh [build dir] [work dir] [rounds] [which]
#   which: any of add,delete,out,new (default all)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build}"
host="$root/$build/bin/tarvex-headless"
work="${2:-$(mktemp -d)}"
rounds="${3:-3}"
which="${4:-add,delete,out,new}"
[[ -n "${2:-}" ]] || trap 'rm -rf "$work"' EXIT
make_set="$root/bench/archive/make_mixed_set.py"
[[ -d "$work/set" ]] || python3 "$make_set" "$work/set"
[[ -f "$work/set.zip" ]] || (cd "$work/set" && zip -6 -r -q ../set.zip .)
head -c 1024 /dev/urandom > "$work/onek.bin"

ms() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
call() {  # one command through the headless host, the reply must be ok
  local reply
  reply=$(printf '%s\n' "$1" | "$host" --config-dir "$work/config")
  [[ "$reply" == *'"ok":'* ]] || { echo "host: $reply" >&2; return 1; }
}
ours_cmd() { ms bash -c "$(declare -f call); host='$host' work='$work'; call '$1' && sync $2"; }
fresh() { rm -f "$work/$1"; cp "$work/set.zip" "$work/$1"; sync; }
load() { cut -d' ' -f1 /proc/loadavg; }
report() {  # name, best of ours, best of the peer, loads seen
  awk -v a="$2" -v b="$3" -v n="$1" -v l="$4" \
    'BEGIN { printf "%-28s ours %6d ms, peer %6d ms, ratio %.2f (best of each; load %s)\n", n, a, b, a / b, l }'
}
min() { (( $1 < $2 )) && echo "$1" || echo "$2"; }

# Runs one comparison: name, a setup run before each side, our command, the peer's.
compare() {
  local name="$1" setup="$2" ours_run="$3" peer_run="$4" best_ours=999999999 best_peer=999999999 loads="" t
  for ((i = 0; i < rounds; i++)); do
    eval "$setup"; loads+="$(load) "
    t=$(eval "$ours_run"); best_ours=$(min "$t" "$best_ours")
    eval "$setup"; loads+="$(load) "
    t=$(eval "$peer_run"); best_peer=$(min "$t" "$best_peer")
  done
  report "$name" "$best_ours" "$best_peer" "${loads% }"
}

if [[ ",$which," == *,add,* ]]; then
  compare "add one 1 KiB file" 'fresh ours.zip; fresh peer.zip' \
    "ours_cmd '{\"id\":1,\"cmd\":\"archive_copy\",\"args\":{\"sources\":[\"$work/onek.bin\"],\"destination\":\"$work/ours.zip::\"}}' '$work/ours.zip'" \
    "ms sh -c \"cd '$work' && zip -q -u peer.zip onek.bin && sync peer.zip\""
fi

if [[ ",$which," == *,delete,* ]]; then
  member=$(unzip -Z1 "$work/set.zip" | grep -m1 '^src/.*[^/]$' || true)
  compare "delete one member" 'fresh ours.zip; fresh peer.zip' \
    "ours_cmd '{\"id\":1,\"cmd\":\"archive_delete\",\"args\":{\"sources\":[\"$work/ours.zip::$member\"]}}' '$work/ours.zip'" \
    "ms sh -c \"cd '$work' && zip -q -d peer.zip '$member' && sync peer.zip\""
fi

if [[ ",$which," == *,out,* ]]; then
  compare "copy src/ out (12,000 files)" \
    'rm -rf "$work/out-ours" "$work/out-peer"; mkdir -p "$work/out-ours" "$work/out-peer"; sync' \
    "ours_cmd '{\"id\":1,\"cmd\":\"archive_copy\",\"args\":{\"sources\":[\"$work/set.zip::src\"],\"destination\":\"$work/out-ours\"}}' '-f $work/out-ours'" \
    "ms sh -c \"cd '$work/out-peer' && unzip -q '$work/set.zip' 'src/*' && sync -f .\""
fi

if [[ ",$which," == *,new,* ]]; then
  compare "copy the set into a new ZIP" 'rm -f "$work/new-ours.zip" "$work/new-peer.zip"; sync' \
    "ours_cmd '{\"id\":1,\"cmd\":\"archive_copy\",\"args\":{\"sources\":[\"$work/set/big\",\"$work/set/data\",\"$work/set/docs\",\"$work/set/src\"],\"destination\":\"$work/new-ours.zip::\"}}' '$work/new-ours.zip'" \
    "ms sh -c \"cd '$work/set' && zip -6 -r -q ../new-peer.zip . && sync ../new-peer.zip\""
fi
