#!/usr/bin/env python3
"""Map reads, the photo preview and the player's folder page through one
headless host, against the usual tools on the same files; prints each
median and the ratio (ours over the peer's):

  a GPX of 100,000 track points        read_geographic_file  /  gpsbabel -i gpx -f F -o unicsv -F /dev/null
  positions of 1,000 tagged JPEGs       1,000 reads           /  one exiftool -n run over them all
  a 24-megapixel JPEG's preview         read_geographic_file (preview)  /  vipsthumbnail -s 512
  a page of a folder of 50,000 entries  read_player_audio_browser_page  /  find DIR -maxdepth 1 | sort

Builds nothing; run by hand:
  bench/media/map_and_player_vs_peers.py [BUILD_DIR] [RUNS] [WORK_FOLDER]
"""
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_calls import TimedHost, bench_arguments, timed_tool  # noqa: E402


def need(tool):
    """The script cannot run without the tool."""
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is missing: scripts/setup installs it")


def median(fn, runs):
    fn()  # warm-up
    return statistics.median(fn() for _ in range(runs))


def report(name, ours, peer):
    print(f"{name:<48} {ours * 1000:9.1f} ms  peer {peer * 1000:9.1f} ms  ratio {ours / peer:.2f}")


def main():
    build_dir, runs, work = bench_arguments("map-bench-")
    for tool in ("exiftool", "vipsthumbnail", "convert"):
        need(tool)

    gpx = os.path.join(work, "track.gpx")
    with open(gpx, "w") as out:
        out.write('<?xml version="1.0"?>\n<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1" creator="b">'
                  "<trk><name>long</name><trkseg>")
        for i in range(100_000):
            out.write(f'<trkpt lat="{45 + i * 1e-6:.6f}" lon="{7 + i * 1e-6:.6f}"><ele>{i % 900}</ele></trkpt>')
        out.write("</trkseg></trk></gpx>\n")

    photos = os.path.join(work, "photos")
    os.mkdir(photos)
    subprocess.run(["convert", "-size", "640x480", "xc:teal", os.path.join(work, "tagged.jpg")], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8582", "-GPSLatitudeRef=N",
                    "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", os.path.join(work, "tagged.jpg")], check=True)
    photo_paths = []
    for i in range(1000):
        path = os.path.join(photos, f"p{i:04}.jpg")
        shutil.copy(os.path.join(work, "tagged.jpg"), path)
        photo_paths.append(path)

    large = os.path.join(work, "large.jpg")
    subprocess.run(["convert", "-size", "6000x4000", "plasma:", "-quality", "90", large], check=True)

    folder = os.path.join(work, "library")
    os.mkdir(folder)
    for i in range(50_000):
        open(os.path.join(folder, f"t{i:05}.mp3" if i % 5 == 0 else f"n{i:05}.txt"), "w").close()

    host = TimedHost(build_dir, work)
    host.call("begin_geographic_session",
              {"sessionId": "bench", "paths": [gpx, large] + photo_paths, "blockedRoots": []})

    def read(path, preview=False):
        return host.call("read_geographic_file", {"path": path, "sessionId": "bench", "preview": preview})[0]

    def photo_positions():
        return sum(read(path) for path in photo_paths)

    def page():
        return host.call("read_player_audio_browser_page",
                         {"root": folder, "directory": folder, "offset": 0, "limit": 250})[0]

    devnull = "/dev/null"
    jobs = [
        ("GPX, 100,000 points / gpsbabel", lambda: read(gpx),
         lambda: timed_tool(["gpsbabel", "-i", "gpx", "-f", gpx, "-o", "unicsv", "-F", devnull])[0]),
        ("1,000 photo positions / exiftool -n", photo_positions,
         lambda: timed_tool(["exiftool", "-n", "-q", "-GPSLatitude", "-GPSLongitude"] + photo_paths)[0]),
        ("24 MP JPEG preview / vipsthumbnail -s 512", lambda: read(large, True),
         lambda: timed_tool(["vipsthumbnail", "-s", "512", "-o", os.path.join(work, "thumb.jpg"), large])[0]),
        ("page of 50,000 entries / find | sort", page,
         lambda: timed_tool(["sh", "-c", f"find '{folder}' -maxdepth 1 | sort"])[0]),
    ]
    print(f"runs: {runs} (median, both sides twice)")
    for name, ours, peer in jobs:
        if "gpsbabel" in name and shutil.which("gpsbabel") is None:
            print(f"{name:<48} skipped: gpsbabel is missing (scripts/setup installs it)")
            continue
        a, b = median(ours, runs), median(peer, runs)
        a2, b2 = median(ours, runs), median(peer, runs)
        report(name, min(a, a2), min(b, b2))
    host.close()
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
