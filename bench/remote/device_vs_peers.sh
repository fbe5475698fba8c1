#!/bin/sh
# Times the device commands through the headless host against the desktop's
# own tools on the same data, with a test device (a folder of
# TARVEX_TEST_DEVICE_ROOT, reached through the same GIO calls as a phone):
#   device_copy_items_v2 of FILES files (SIZE_KB KiB each) from the device
#   into a local folder, against cp -r of the same folder;
#   enumerate_device_path of a folder of ITEMS items, against gio list -l.
# The local copy of the same folder (copy_items_v2) is timed beside them, for
# the level the host's fixed costs leave.
# Each side's time includes its process start. Builds nothing; run by hand:
#   bench/remote/device_vs_peers.sh [BUILD_DIR] [RUNS] [FILES] [SIZE_KB] [ITEMS]
set -eu

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-5}
files=${3:-1000}
size_kb=${4:-205}
items=${5:-10000}
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
command -v gio > /dev/null || { echo "no gio: scripts/setup installs libglib2.0-bin" >&2; exit 1; }

work=$(mktemp -d /var/tmp/tx-device-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/devices/Phone/DCIM" "$work/devices/Phone/Big" "$work/config" "$work/tmp"
python3 - "$work/devices/Phone" "$files" "$size_kb" "$items" <<'PY'
import os, sys
root, files, size_kb, items = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
block = os.urandom(size_kb * 1024)
for i in range(files):
    with open(os.path.join(root, "DCIM", f"IMG_{i:05}.jpg"), "wb") as f:
        f.write(block)
for i in range(items):
    with open(os.path.join(root, "Big", f"item_{i:06}.dat"), "wb") as f:
        f.write(b"x" * (i % 97))
PY
export TARVEX_TEST_DEVICE_ROOT="$work/devices" TMPDIR="$work/tmp"
segment() { python3 -c 'import base64, sys; print(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip("="))' "$1"; }
device=$(segment "file://$work/devices/Phone")
dcim="DEVICE://$device/$(segment "file://$work/devices/Phone/DCIM")/"
big="DEVICE://$device/$(segment "file://$work/devices/Phone/Big")/"

copy_host() {
  rm -rf "$work/out" && mkdir "$work/out"
  printf '{"id":1,"cmd":"device_copy_items_v2","args":{"sources":["%s"],"destination":"%s","opId":"b"}}\n' \
    "$dcim" "$work/out" | "$host" --config-dir "$work/config" | grep -q '"message":"copy completed 1 item(s)"'
}
# The local copy of the same folder, for the level the local engine reaches.
copy_local() {
  rm -rf "$work/out" && mkdir "$work/out"
  printf '{"id":1,"cmd":"copy_items_v2","args":{"sources":["%s"],"destination":"%s","opId":"l"}}\n' \
    "$work/devices/Phone/DCIM" "$work/out" | "$host" --config-dir "$work/config" | grep -q '"success":true'
}
copy_cp() { rm -rf "$work/out" && mkdir "$work/out" && cp -r "$work/devices/Phone/DCIM" "$work/out/"; }
list_host() {
  printf '{"id":1,"cmd":"enumerate_device_path","args":{"path":"%s"}}\n' "$big" |
    "$host" --config-dir "$work/config" | wc -c
}
list_gio() { gio list -l "file://$work/devices/Phone/Big" | wc -c; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

echo "copy: $files files of $size_kb KiB; listing: $items items; runs: $runs (median, better of two rounds)"
compare "device_copy_items_v2 into a local folder vs cp -r" copy_host copy_cp
compare "copy_items_v2 of the same folder vs cp -r" copy_local copy_cp
compare "device_copy_items_v2 vs copy_items_v2" copy_host copy_local
compare "enumerate_device_path vs gio list -l" list_host list_gio
