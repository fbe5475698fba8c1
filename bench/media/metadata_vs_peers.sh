#!/bin/sh
# Times `get_bulk_metadata` through the headless host (process start, every
# file read, JSON reply read completely) against the usual tools on the same
# files, and prints the ratios:
#   1,000 JPEGs with EXIF against one `exiftool -fast -j` run over them all;
#   1,000 MP3s against `ffprobe` run once per file.
# Builds nothing; run by hand:
#   bench/media/metadata_vs_peers.sh [BUILD_DIR] [COUNT] [RUNS] [MP3_COUNT]
# One ffprobe start costs tens of milliseconds (hundreds on a loaded
# machine), so MP3_COUNT (default COUNT) keeps a busy run short.
set -eu

build_dir=${1:-build}
count=${2:-1000}
runs=${3:-5}
mp3_count=${4:-$count}
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
for tool in ffmpeg ffprobe exiftool; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: scripts/setup installs it" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/config" "$work/jpeg" "$work/mp3"

# One photo of 1600 x 1200 with camera, exposure and GPS fields, and one
# three-minute tagged MP3, each copied COUNT times.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=1600x1200 -frames:v 1 "$work/photo.jpg"
exiftool -q -overwrite_original -Make=Canon -Model="EOS 5D" -DateTimeOriginal="2024:03:09 14:05:07" \
  -ExposureTime=0.004 -FNumber=2.8 -FocalLength=50 -ISO=400 -GPSLatitude=48.858233 -GPSLatitudeRef=N \
  -GPSLongitude=2.2945 -GPSLongitudeRef=E "$work/photo.jpg"
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=duration=180 -c:a libmp3lame -b:a 192k \
  -metadata artist=Ann -metadata title=Song -metadata album=Disc "$work/song.mp3"
i=0
while [ "$i" -lt "$count" ]; do
  cp "$work/photo.jpg" "$work/jpeg/p$i.jpg"
  i=$((i + 1))
done
i=0
while [ "$i" -lt "$mp3_count" ]; do
  cp "$work/song.mp3" "$work/mp3/s$i.mp3"
  i=$((i + 1))
done

bulk_request() {
  python3 -c 'import json, os, sys
d = sys.argv[1]
paths = [os.path.join(d, n) for n in sorted(os.listdir(d))]
print(json.dumps({"id": 1, "cmd": "get_bulk_metadata", "args": {"paths": paths}, "window": "main"}))' "$1"
}
bulk_request "$work/jpeg" > "$work/jpeg.json"
bulk_request "$work/mp3" > "$work/mp3.json"

run_host_jpeg() { "$host" --config-dir "$work/config" < "$work/jpeg.json" | wc -c; }
run_exiftool() { exiftool -fast -j "$work"/jpeg/*.jpg | wc -c; }
run_host_mp3() { "$host" --config-dir "$work/config" < "$work/mp3.json" | wc -c; }
run_ffprobe() { for f in "$work"/mp3/*.mp3; do ffprobe -v error -show_format -show_streams "$f"; done | wc -c; }

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

echo "files: $count JPEGs, $mp3_count MP3s, runs: $runs (median, both sides twice)"
compare "get_bulk_metadata, JPEG with EXIF / exiftool -fast -j" run_host_jpeg run_exiftool
compare "get_bulk_metadata, MP3 / ffprobe per file" run_host_mp3 run_ffprobe
