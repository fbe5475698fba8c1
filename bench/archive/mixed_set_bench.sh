#!/usr/bin/env bash
# The archive reader over the shared 1 GB mixed set, side by side with the
# peer tools, each comparison alternating the two sides (median_ms.sh):
#   - listing the root of a `zip -6` and a `7zz -mx1` archive of the set
#     (`read_archive`, host start included) against `bsdtar -tf`, `unzip -l`
#     and `7zz l`;
#   - reading 50 documents of one folder (50 `read_archive_file` calls in one
#     host session) against one `unzip -p` of the same members;
#   - the first `TempPath` read of each 100 MiB member (a fresh private folder
#     every run) against `unzip -p` of it into a file beside it, from a
#     `zip -6` archive of the four alone and from the whole set's archive
#     (which adds the reading of its 21,000-entry directory);
#   - paging a 40 MiB member in 64 KiB chunks, each `read_file_chunk` sent
#     after the previous reply as a viewer does, against one `unzip -p`.
# Usage: bench/archive/mixed_set_bench.sh [BUILD_DIR] [RUNS]
# Needs about 3 GB free under ${BENCH_TMP:-/tmp}; everything goes on exit.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
host="$(cd "$build_dir" && pwd)/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
for peer in bsdtar unzip zip 7zz; do
  command -v "$peer" > /dev/null || { echo "$peer is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_TMP:-/tmp}/tx-mixed.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/../median_ms.sh"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/make_mixed_set.py" "$work/set"
(cd "$work/set" && zip -q -6 -r "$work/mixed.zip" . && 7zz a -bso0 -bsp0 -mx1 "$work/mixed.7z" . > /dev/null &&
  zip -q -6 -r "$work/big.zip" big)
head -c $((40 * 1024 * 1024)) "$work/set/big/server.log" > "$work/page40.log"
(cd "$work" && zip -q -6 page.zip page40.log)
rm -rf "$work/set" "$work/page40.log"
ls -l "$work/mixed.zip" "$work/mixed.7z" "$work/big.zip" "$work/page.zip" | awk '{ print $5, $NF }'

call() { printf '{"id":%s,"cmd":"%s","args":%s}\n' "$1" "$2" "$3"; }
# The host over the calls in file $1, with a fresh configuration and a fresh
# private temporary folder (so no cache survives from the run before).
host_over() {
  rm -rf "$work/config" "$work/tmp" && mkdir "$work/config" "$work/tmp"
  TMPDIR="$work/tmp" "$host" --config-dir "$work/config" < "$1" | wc -c
}

# Fails the benchmark when the host's reply to the calls in $1 lacks $2: a
# fast error is no figure.
expect_reply() {
  rm -rf "$work/config" "$work/tmp" && mkdir "$work/config" "$work/tmp"
  TMPDIR="$work/tmp" "$host" --config-dir "$work/config" < "$1" > "$work/reply"
  grep -q -- "$2" "$work/reply" || { echo "unexpected reply to $(head -c 200 "$1")" >&2; exit 1; }
}

call 1 read_archive "{\"archivePath\":\"$work/mixed.zip\",\"internalPath\":\"\"}" > "$work/list_zip"
call 1 read_archive "{\"archivePath\":\"$work/mixed.7z\",\"internalPath\":\"\"}" > "$work/list_7z"
expect_reply "$work/list_zip" '"name":"big","is_dir":true'
expect_reply "$work/list_7z" '"name":"big","is_dir":true'
list_zip() { host_over "$work/list_zip"; }
list_7z() { host_over "$work/list_7z"; }
bsdtar_zip() { bsdtar -tf "$work/mixed.zip"; }
unzip_l() { unzip -l "$work/mixed.zip"; }
sevenz_l_zip() { 7zz l "$work/mixed.zip"; }
bsdtar_7z() { bsdtar -tf "$work/mixed.7z"; }
sevenz_l_7z() { 7zz l "$work/mixed.7z"; }
compare "read_archive root, mixed.zip vs bsdtar -tf" list_zip bsdtar_zip
compare "read_archive root, mixed.zip vs unzip -l" list_zip unzip_l
compare "read_archive root, mixed.zip vs 7zz l" list_zip sevenz_l_zip
compare "read_archive root, mixed.7z vs bsdtar -tf" list_7z bsdtar_7z
compare "read_archive root, mixed.7z vs 7zz l" list_7z sevenz_l_7z

: > "$work/read_docs"
for i in $(seq 0 100 4999); do
  call "$i" read_archive_file \
    "{\"archivePath\":\"$work/mixed.zip\",\"internalPath\":\"docs/shelf00/doc$(printf %05d "$i").$(
      case $((i % 4)) in 0) echo md ;; 1) echo html ;; 2) echo csv ;; 3) echo txt ;; esac)\"}" >> "$work/read_docs"
done
[ "$(grep -c . "$work/read_docs")" = 50 ] || exit 1
expect_reply "$work/read_docs" '"id":4900,"ok":{"type":"Bytes"'
read_docs() { host_over "$work/read_docs"; }
unzip_docs() { unzip -p "$work/mixed.zip" $(for i in $(seq 0 100 4999); do
  printf 'docs/shelf00/doc%05d.* ' "$i"; done) | wc -c; }
compare "50 documents (read_archive_file) vs unzip -p" read_docs unzip_docs

for archive in big mixed; do
  for member in server.log random.bin disk.img capture.raw; do
    call 1 read_archive_file "{\"archivePath\":\"$work/$archive.zip\",\"internalPath\":\"big/$member\"}" > "$work/big"
    expect_reply "$work/big" '"ok":{"type":"TempPath"'
    read_big() { host_over "$work/big"; }
    unzip_big() { unzip -p "$work/$archive.zip" "big/$member" > "$work/peer.out"; }
    compare "first TempPath read of big/$member ($archive.zip) vs unzip -p" read_big unzip_big
  done
done

# Pages one at a time: the next call only after the previous reply. The
# system Python, isolated, so no launcher shim's start counts against us.
page() {
  rm -rf "$work/config" "$work/tmp" && mkdir "$work/config" "$work/tmp"
  TMPDIR="$work/tmp" /usr/bin/python3 -I - "$host" "$work/config" "$work/page.zip::page40.log" <<'PY'
import json, subprocess, sys
host, config, path = sys.argv[1:4]
p = subprocess.Popen([host, "--config-dir", config], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
chunk, total = 64 * 1024, 40 * 1024 * 1024
for n, offset in enumerate(range(0, total, chunk)):
    p.stdin.write(json.dumps({"id": n, "cmd": "read_file_chunk",
                              "args": {"path": path, "offset": offset, "length": chunk}}).encode() + b"\n")
    p.stdin.flush()
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit("host ended early")
        if line.startswith(b'{"id":%d,' % n):
            if not line.startswith(b'{"id":%d,"ok":' % n):
                sys.exit(line[:200].decode())
            break
p.stdin.close()
p.wait()
PY
}
unzip_page() { unzip -p "$work/page.zip" page40.log > "$work/peer.out"; }
compare "paging 40 MiB in 64 KiB chunks vs one unzip -p" page unzip_page
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
