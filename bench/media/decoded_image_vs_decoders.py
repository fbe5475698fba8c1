#!/usr/bin/env python3
"""Times `get_decoded_image` through the headless host (decode, PNG write into
the cache) on 24-megapixel pictures against the reference decoders writing
PNG of the same files, and prints the median ratios (target: at most 1.2x)
and the peak memory of each side:
    AVIF 8-bit and 10-bit against `avifdec -c aom -j 2`,
    JPEG XL lossy and lossless against `djxl`.
Every host call names a fresh copy of the file, so none is a cache hit.
Builds nothing; run by hand:
    bench/media/decoded_image_vs_decoders.py [BUILD_DIR] [RUNS] [FOLDER] [WIDTHxHEIGHT]
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from host_calls import TimedHost, bench_arguments, timed_tool  # noqa: E402


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    build_dir, runs, work = bench_arguments("decoded-images-")
    size = sys.argv[4] if len(sys.argv) > 4 else "6000x4000"
    for tool in ("convert-im6.q16", "avifenc", "avifdec", "cjxl", "djxl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: scripts/setup installs it")
    os.environ["XDG_CACHE_HOME"] = os.path.join(work, "cache")
    source = os.path.join(work, "source.png")
    subprocess.run(["convert-im6.q16", "-size", size, "plasma:fractal", "-seed", "7", source], check=True)
    # Lossless plasma of 24 megapixels passes the 64 MiB source limit: a
    # smoother picture stands in for a photo there.
    smooth = os.path.join(work, "smooth.png")
    subprocess.run(["convert-im6.q16", "-size", size, "gradient:navy-orange", "-swirl", "180", smooth], check=True)
    pictures = {
        "avif-8": (["avifenc", "-s", "8", "-j", "2", "-d", "8", source], "avif", ["avifdec", "-c", "aom", "-j", "2"]),
        "avif-10": (["avifenc", "-s", "8", "-j", "2", "-d", "10", source], "avif", ["avifdec", "-c", "aom", "-j", "2"]),
        "jxl-lossy": (["cjxl", source, "-d", "1", "--quiet"], "jxl", ["djxl"]),
        "jxl-lossless": (["cjxl", smooth, "-d", "0", "-e", "3", "--quiet"], "jxl", ["djxl"]),
    }
    host = TimedHost(build_dir, work)
    try:
        for name, (encode, extension, decoder) in pictures.items():
            encoded = os.path.join(work, f"{name}.{extension}")
            argv = encode + [encoded] if encode[0] == "avifenc" else [encode[0], encode[1], encoded] + encode[2:]
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            ours, theirs = [], []
            for run in range(runs):
                copy = os.path.join(work, f"{name}-{run}.{extension}")
                shutil.copyfile(encoded, copy)
                elapsed, png = host.call("get_decoded_image", {"path": copy})
                ours.append(elapsed)
                os.remove(png)
                before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                seconds, _ = timed_tool(decoder + [encoded, os.path.join(work, "theirs.png")])
                theirs.append(seconds)
            their_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            ratio = statistics.median(ours) / statistics.median(theirs)
            print(f"{name}: ours {statistics.median(ours) * 1000:.0f} ms, theirs {statistics.median(theirs) * 1000:.0f} ms,"
                  f" ratio {ratio:.2f}x; host peak {peak_kib(host.process.pid) // 1024} MiB,"
                  f" tools' peak so far {max(before, their_peak) // 1024} MiB")
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


main()
