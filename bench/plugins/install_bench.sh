#!/usr/bin/env bash
# Plugin install of a 50 MB package (half text, half random bytes) through
# the headless host against the peer tools:
#   `inspect_plugin_package`                      vs  `unzip -tq`
#   `stage_plugin_install` + `commit_plugin_install`  vs  `unzip -q` into an empty folder
# Both sides of the install are followed by `sync` (staging flushes its
# stage before it answers). Each side runs twice, alternating, and the
# better time counts. Then the peak memory of a host that stages the package,
# over that of a host that answers one trivial call.
# Usage: bench/plugins/install_bench.sh [build dir] [work dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${2:-$(mktemp -d)}"
host="$build/bin/tarvex-headless"
[ -x "$host" ] || { echo "no host at $host (scripts/build default)" >&2; exit 1; }
mkdir -p "$work"
export XDG_DATA_HOME="$work/data"
package="$work/bench.txx"

if [ ! -f "$package" ]; then
  python3 "$root/bench/plugins/make_bench_plugin.py" "$work/src" assets assets
  (cd "$work/src" && zip -q -r -6 "$package" .)
fi

call() {  # command, args JSON: one call to a fresh host, failing unless it answers ok
  printf '{"id":1,"cmd":"%s","args":%s}\n' "$1" "$2" | "$host" | grep -q '"id":1,"ok":' ||
    { echo "$1 failed" >&2; exit 1; }
}
fingerprint=$(sha256sum "$package" | cut -c1-64)
# shellcheck source=../paired_runs.sh
. "$root/bench/paired_runs.sh"
fresh() { rm -rf "$work/out" "$XDG_DATA_HOME"; mkdir -p "$work/out"; sync; }

ours_inspect() { call inspect_plugin_package "{\"path\":\"$package\"}"; }
unzip_test() { unzip -tq "$package" > /dev/null; }
ours_install() {
  printf '%s\n%s\n' \
    "{\"id\":1,\"cmd\":\"stage_plugin_install\",\"args\":{\"path\":\"$package\",\"expectedFingerprint\":\"$fingerprint\"}}" \
    '{"id":2,"cmd":"commit_plugin_install","args":{"transactionId":"bench"}}' |
    "$host" | grep -q '"id":2,"ok":' || { echo "install failed" >&2; exit 1; }
}
unzip_extract() { unzip -q "$package" -d "$work/out"; }

echo "package: $(du -m "$package" | cut -f1) MB on disk"
run_pair "inspect_plugin_package vs unzip -tq" ours_inspect unzip_test
run_pair "stage + commit vs unzip -q" ours_install unzip_extract

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
fresh
idle=$(peak_kb sh -c "printf '{\"id\":1,\"cmd\":\"is_development_build\"}\n' | \"$host\"")
fresh
staging=$(peak_kb sh -c "printf '%s\n' '{\"id\":1,\"cmd\":\"stage_plugin_install\",\"args\":{\"path\":\"$package\",\"expectedFingerprint\":\"$fingerprint\"}}' | \"$host\"")
awk -v i="$idle" -v s="$staging" 'BEGIN { printf "staging peak memory: %.1f MiB above idle (%d KiB, idle %d KiB)\n", (s - i) / 1024, s, i }'
