#!/usr/bin/env python3
"""Times delete_items_v2 with "permanent" through one running headless host
against rm -rf, on FOLDERS folders of FILES empty files each (empty, so the
file system's own work does not hide ours). The host is started once, as a
user's is, and its start is not timed; a call's time runs from writing its
line to reading its reply. Before each turn a fresh identical tree is made
and the disk synced, outside the timing; the two sides alternate, and both
(the host with all its threads, and rm) run on the same CPUS. Prints the
best and the median of each side, then the ratios, the best one last.
Builds nothing; run by hand:
  bench/fileops/delete_for_good_vs_rm.py [BUILD_DIR] [RUNS] [FOLDERS] [FILES] [CPUS] [WORK]
(defaults: build 3 40 1000 0,1 /var/tmp)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_calls import TimedHost  # noqa: E402

build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
folders = int(sys.argv[3]) if len(sys.argv) > 3 else 40
files = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
cpus = {int(c) for c in (sys.argv[5] if len(sys.argv) > 5 else "0,1").split(",")}
work = tempfile.mkdtemp(dir=sys.argv[6] if len(sys.argv) > 6 else "/var/tmp", prefix="tx-delete-good-")

# Set before the host starts, so it and every thread it makes inherit it.
os.sched_setaffinity(0, cpus)
os.environ["XDG_DATA_HOME"] = os.path.join(work, "data")


def make_tree(root):
    for d in range(folders):
        folder = os.path.join(root, "d%03d" % d)
        os.makedirs(folder)
        for f in range(files):
            os.close(os.open(os.path.join(folder, "f%05d" % f), os.O_CREAT | os.O_WRONLY, 0o644))
    os.sync()


def host_delete(host, root):
    elapsed, answer = host.call("delete_items_v2", {"sources": [root], "permanent": True})
    if not (isinstance(answer, dict) and answer.get("success")):
        sys.exit(f"the host's delete did not succeed: {answer}")
    return elapsed


def rm_delete(root):
    started = time.perf_counter()
    subprocess.run(["rm", "-rf", root], check=True)
    return time.perf_counter() - started


host = TimedHost(build_dir, work)
try:
    times = {"host": [], "rm": []}
    for turn in range(runs + 1):  # the first round warms up and is not kept
        for side in ("host", "rm"):
            root = os.path.join(work, "tree")
            make_tree(root)
            took = host_delete(host, root) if side == "host" else rm_delete(root)
            if os.path.exists(root):
                sys.exit(f"{side} left {root}")
            if turn > 0:
                times[side].append(took * 1000)
finally:
    host.close()
    shutil.rmtree(work, ignore_errors=True)

best = {side: min(values) for side, values in times.items()}
median = {side: statistics.median(values) for side, values in times.items()}
print(f"{folders} folders x {files} empty files, {runs} runs, cpus {sorted(cpus)}, "
      f"load {os.getloadavg()[0]:.1f}")
print(f"tarvex  best {best['host']:8.1f} ms  median {median['host']:8.1f} ms")
print(f"rm -rf  best {best['rm']:8.1f} ms  median {median['rm']:8.1f} ms")
print(f"ratio tarvex/rm median {median['host'] / median['rm']:.2f}")
print(f"ratio tarvex/rm best {best['host'] / best['rm']:.2f}")
