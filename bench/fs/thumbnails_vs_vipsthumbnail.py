#!/usr/bin/env python3
"""Thumbnails of many 12-megapixel JPEGs: `get_system_thumbnail_file` at
256 x 256 for every photo, all sent at once to one running headless host,
against `vipsthumbnail -s 256x256` over the same files, both pinned to the
same processors (CPUS, "0,1" unless given).

Each host run starts a host with an empty thumbnail cache, waits for its
first answer (its start is left out), has it make one thumbnail of a photo
outside the batch, alone (printed too: the loads a process does once are
then not in the batch's first call), writes every call in one go, in the
folder's order or shuffled, and stops the clock at the last reply. It also
notes when the first reply came, when the batch's first call was answered,
and the host's peak resident memory (VmHWM). The photos are copies of one
4,000 x 3,000 picture, read once before timing so that both sides find
them warm. Builds nothing; run by hand:

    bench/fs/thumbnails_vs_vipsthumbnail.py [BUILD_DIR] [COUNT] [RUNS] [CPUS]
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
cpus = sys.argv[4] if len(sys.argv) > 4 else "0,1"

host_path = os.path.join(build_dir, "bin", "tarvex-headless")
if not os.access(host_path, os.X_OK):
    sys.exit(f"no {host_path}: build the target tarvex-headless first")
for tool in ("vipsthumbnail", "convert-im6.q16", "taskset"):
    if shutil.which(tool) is None:
        sys.exit(f"no {tool}: install libvips-tools, imagemagick and util-linux")

work = tempfile.mkdtemp(prefix="thumbnails-bench-")
warm_photo = os.path.join(work, "warm-up.jpg")


def make_photos():
    folder = os.path.join(work, "photos")
    os.mkdir(folder)
    first = os.path.join(folder, "photo-0000.jpg")
    # Smooth shapes with fine noise, as a photo compresses: about 3 MB.
    subprocess.run(["convert-im6.q16", "-size", "4000x3000", "plasma:", "-attenuate", "0.3", "+noise", "Gaussian",
                    "-quality", "90", "-sampling-factor", "2x2", first], check=True)
    paths = [first]
    for i in range(1, count):
        paths.append(os.path.join(folder, f"photo-{i:04}.jpg"))
        shutil.copyfile(first, paths[-1])
    shutil.copyfile(first, warm_photo)
    for path in paths + [warm_photo]:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass
    return paths


def run_peer(paths):
    out = tempfile.mkdtemp(dir=work, prefix="peer-")
    started = time.perf_counter()
    subprocess.run(["taskset", "-c", cpus, "vipsthumbnail", "-s", "256x256", "-o", os.path.join(out, "%s.jpg")] + paths,
                   check=True)
    elapsed = time.perf_counter() - started
    shutil.rmtree(out)
    return elapsed


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_host(paths, shuffled):
    config = tempfile.mkdtemp(dir=work, prefix="config-")
    cache = tempfile.mkdtemp(dir=work, prefix="cache-")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    host = subprocess.Popen(["taskset", "-c", cpus, host_path, "--config-dir", config], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    order = list(paths)
    if shuffled:
        random.shuffle(order)

    def line(call_id, command, args):
        return (json.dumps({"id": call_id, "cmd": command, "window": "main", "args": args}) + "\n").encode()

    # The host is up once it answers.
    host.stdin.write(line(0, "read_directory", {"path": work}))
    host.stdin.flush()
    while not host.stdout.readline().startswith(b'{"id":0,'):
        pass
    # The host's first thumbnail, of a photo outside the batch and alone:
    # it pays the loads done once per process (the JPEG library, the
    # digests' provider), which the batch's first call then does not.
    host.stdin.write(line(0, "get_system_thumbnail_file", {"path": warm_photo, "width": 256, "height": 256}))
    host.stdin.flush()
    warm_started = time.perf_counter()
    while not host.stdout.readline().startswith(b'{"id":0,'):
        pass
    warm = time.perf_counter() - warm_started
    batch = b"".join(line(i + 1, "get_system_thumbnail_file", {"path": p, "width": 256, "height": 256})
                     for i, p in enumerate(order))
    # Written from a thread of its own: more calls than the host takes in
    # at once (or than a pipe holds) block the write until replies come,
    # and those replies are read here meanwhile, as they come.
    def write_batch():
        host.stdin.write(batch)
        host.stdin.flush()

    writer = threading.Thread(target=write_batch)
    started = time.perf_counter()
    writer.start()
    first = None
    first_call = None
    entry = None
    left = len(order)
    while left > 0:
        reply = host.stdout.readline()
        if not reply:
            sys.exit("the host ended")
        if not reply.startswith(b'{"id":'):
            continue
        answer = json.loads(reply)
        if "ok" not in answer:
            sys.exit(f"a thumbnail failed: {answer}")
        if first is None:
            first = time.perf_counter() - started
        if answer["id"] == 1:
            first_call = time.perf_counter() - started
        # The last entry written: with more photos than the cache keeps
        # (768), the first ones are pruned by the time the batch ends.
        entry = answer["ok"]
        left -= 1
    elapsed = time.perf_counter() - started
    writer.join()
    peak = peak_kib(host.pid)
    host.stdin.close()
    host.wait()
    size = subprocess.run(["vipsheader", "-f", "width", entry], capture_output=True, text=True, check=True).stdout
    size += "x" + subprocess.run(["vipsheader", "-f", "height", entry], capture_output=True, text=True,
                                 check=True).stdout
    shutil.rmtree(cache)
    shutil.rmtree(config)
    return elapsed, first, first_call, peak, size.replace("\n", ""), warm


def main():
    try:
        paths = make_photos()
        print(f"{count} photos of 4000x3000, {os.path.getsize(paths[0]) / 1e6:.1f} MB each; processors {cpus}; "
              f"load {os.getloadavg()[0]:.1f}")
        run_peer(paths[:10])
        ours, peers, firsts, first_calls, peaks = [], [], [], [], []
        for run in range(runs):
            # Alternating, so a change in the machine's load hits both.
            peers.append(run_peer(paths))
            elapsed, first, first_call, peak, size, warm = run_host(paths, shuffled=run % 2 == 1)
            ours.append(elapsed)
            firsts.append(first)
            first_calls.append(first_call)
            peaks.append(peak)
            print(f"run {run + 1}: host {elapsed:.2f} s ({'shuffled' if run % 2 else 'in order'}, first reply "
                  f"{first * 1000:.0f} ms, first call's {first_call * 1000:.0f} ms, the host's first thumbnail alone "
                  f"{warm * 1000:.0f} ms, peak {peak / 1024:.0f} MiB, thumbnail {size}), "
                  f"vipsthumbnail {peers[-1]:.2f} s")
        host_s, peer_s = statistics.median(ours), statistics.median(peers)
        print(f"median: host {host_s:.2f} s, vipsthumbnail {peer_s:.2f} s, ratio {host_s / peer_s:.2f}; "
              f"first reply at most {max(firsts) * 1000:.0f} ms, first call's at most {max(first_calls) * 1000:.0f} ms; peak at most {max(peaks) / 1024:.0f} MiB; "
              f"load {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
