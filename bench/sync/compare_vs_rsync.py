#!/usr/bin/env python3
"""Times a folder comparison through the headless host, from the start of the
process to the final "sync-session-progress" event, against
`rsync -an --delete --itemize-changes` on the same two trees, both pinned to
the same two cores (CPUS, default "0,1"), alternating on warm trees, and
prints the best and median times and the ratio of the medians last (target:
at most 1.0). Builds nothing; run by hand:
  bench/sync/compare_vs_rsync.py [BUILD_DIR] [FILES] [FOLDERS] [RUNS] [CPUS]
The right tree is a copy of the left with one file in 50 resized, one in 50
moved by 10 s and one in 100 missing."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
files = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
folders = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
cpus = sys.argv[5] if len(sys.argv) > 5 else "0,1"
pin = ["taskset", "-c", cpus] if shutil.which("taskset") else []
host = os.path.join(build, "bin", "tarvex-headless")
if not os.access(host, os.X_OK):
    sys.exit(f"no {host}: build the target tarvex-headless first")


def make_trees(work):
    left, right = os.path.join(work, "left"), os.path.join(work, "right")
    per = max(1, files // folders)
    for f in range(folders):
        a = os.path.join(left, f"d{f // 100:03}", f"e{f % 100:02}")
        b = os.path.join(right, f"d{f // 100:03}", f"e{f % 100:02}")
        os.makedirs(a)
        os.makedirs(b)
        for i in range(per):
            n = f * per + i
            name = f"file{i:03}.dat"
            with open(os.path.join(a, name), "wb") as out:
                out.write(b"x" * (n % 500))
            os.utime(os.path.join(a, name), (1_600_000_000 + n, 1_600_000_000 + n))
            if n % 100 == 7:
                continue
            size = n % 500 + (1 if n % 50 == 3 else 0)
            stamp = 1_600_000_000 + n + (10 if n % 50 == 5 else 0)
            with open(os.path.join(b, name), "wb") as out:
                out.write(b"x" * size)
            os.utime(os.path.join(b, name), (stamp, stamp))
    return left, right


def host_compare(work, left, right):
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
    start = time.monotonic()
    proc = subprocess.Popen(pin + [host, "--config-dir", os.path.join(work, "config")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env, text=True)
    request = {"leftRoot": left, "rightRoot": right, "pattern": "", "subdirs": True, "ignoreDate": False}
    proc.stdin.write(json.dumps({"id": 1, "cmd": "start_sync_compare", "args": {"request": request}}) + "\n")
    proc.stdin.flush()
    for line in proc.stdout:
        if line.startswith('{"event":"sync-session-progress"') and (
                '"phase":"complete"' in line or '"phase":"failed"' in line):
            if '"failed"' in line:
                sys.exit("comparison failed: " + line)
            break
    elapsed = time.monotonic() - start
    proc.stdin.close()
    proc.wait()
    return elapsed


def rsync_compare(left, right):
    start = time.monotonic()
    subprocess.run(pin + ["rsync", "-an", "--delete", "--itemize-changes", left + "/", right + "/"],
                   stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def main():
    work = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(work, "config"))
        os.makedirs(os.path.join(work, "tmp"), mode=0o700)
        left, right = make_trees(work)
        host_compare(work, left, right)
        rsync_compare(left, right)
        ours, peer = [], []
        for _ in range(runs):  # alternating, so a change in load hits both
            ours.append(host_compare(work, left, right))
            peer.append(rsync_compare(left, right))
        a, b = statistics.median(ours) * 1000, statistics.median(peer) * 1000
        print(f"trees: {files} files in {folders} folders, each side; runs: {runs}; cores: {cpus or 'all'}")
        print(f"start_sync_compare to final event: best {min(ours) * 1000:8.1f} ms, median {a:8.1f} ms")
        print(f"rsync -an --delete --itemize-changes: best {min(peer) * 1000:8.1f} ms, median {b:8.1f} ms")
        print(f"ratio {a / b:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
