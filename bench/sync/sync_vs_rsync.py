#!/usr/bin/env python3
"""Times a synchronisation into an empty folder through the headless host,
from the start of the process to the reply of `execute_sync_session` (the
comparison, the "left-to-right" preset and the run), against `rsync -a` of
the same tree into an empty folder, both pinned to the same two cores (CPUS,
default "0,1"), alternating on a warm tree, and prints the best and median
times, the medians of the host's three parts (comparison to its final
event, preset, execution) and the ratio of the medians last (target: at
most 1.2). Builds
nothing; run by hand:
  bench/sync/sync_vs_rsync.py [BUILD_DIR] [SMALL_FILES] [LARGE_FILES] [LARGE_MB] [RUNS] [CPUS]
Defaults: 20,000 small files in 100 folders, no large files, 5 runs."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
small = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
large = int(sys.argv[3]) if len(sys.argv) > 3 else 0
large_mb = int(sys.argv[4]) if len(sys.argv) > 4 else 200
runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5
cpus = sys.argv[6] if len(sys.argv) > 6 else "0,1"
pin = ["taskset", "-c", cpus] if shutil.which("taskset") else []
host = os.path.join(build, "bin", "tarvex-headless")
if not os.access(host, os.X_OK):
    sys.exit(f"no {host}: build the target tarvex-headless first")


def make_tree(left):
    for n in range(small):
        folder = os.path.join(left, f"d{n % 100:02}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{n:05}.txt"), "wb") as out:
            out.write(os.urandom(64 + n % 4000))
    chunk = os.urandom(1 << 20)
    for n in range(large):
        os.makedirs(os.path.join(left, "large"), exist_ok=True)
        with open(os.path.join(left, "large", f"big{n:02}.bin"), "wb") as out:
            for _ in range(large_mb):
                out.write(chunk)


class Host:
    def __init__(self, work):
        env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"), XDG_DATA_HOME=os.path.join(work, "data"))
        self.proc = subprocess.Popen(pin + [host, "--config-dir", os.path.join(work, "config")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True)

    def send(self, call_id, cmd, args):
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()

    def wait(self, test):
        for line in self.proc.stdout:
            if test(line):
                return line
        sys.exit("the host ended early")

    def reply(self, call_id):
        line = self.wait(lambda l: l.startswith(f'{{"id":{call_id},'))
        answer = json.loads(line)
        if "err" in answer:
            sys.exit(f"call {call_id} failed: {answer['err']}")
        return answer["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# Each turn's comparison, preset and execution, from the host's start to
# the final comparison event, then each call's reply.
phases = []


def host_sync(work, left, right):
    os.makedirs(right)
    start = time.monotonic()
    host = Host(work)
    host.send(1, "start_sync_compare", {"request": {"leftRoot": left, "rightRoot": right, "pattern": "",
                                                   "subdirs": True, "ignoreDate": False}})
    key = host.reply(1)
    host.wait(lambda l: l.startswith('{"event":"sync-session-progress"') and '"phase":"complete"' in l)
    compared = time.monotonic()
    host.send(2, "set_sync_action_preset", {"request": dict(key, preset="left-to-right")})
    host.reply(2)
    preset = time.monotonic()
    host.send(3, "execute_sync_session", {"request": dict(key, opId="sync-bench", includeActions=["copy-left-to-right"],
                                                          confirmOverwrites=False, retryIncompleteOnly=False)})
    result = host.reply(3)
    elapsed = time.monotonic() - start
    phases.append((compared - start, preset - compared, start + elapsed - preset))
    host.close()
    if result["completed"] != small + large:
        sys.exit(f"the run left rows undone: {result}")
    shutil.rmtree(right)
    return elapsed


def rsync_copy(left, right):
    start = time.monotonic()
    subprocess.run(pin + ["rsync", "-a", left + "/", right + "/"], check=True)
    elapsed = time.monotonic() - start
    shutil.rmtree(right)
    return elapsed


def main():
    work = tempfile.mkdtemp()
    try:
        for made in ("config", "data"):
            os.makedirs(os.path.join(work, made))
        os.makedirs(os.path.join(work, "tmp"), mode=0o700)
        left, right = os.path.join(work, "left"), os.path.join(work, "right")
        make_tree(left)
        host_sync(work, left, right)  # warm-up turns, not counted
        rsync_copy(left, right)
        ours, peer = [], []
        for _ in range(runs):  # alternating, so a change in load hits both
            ours.append(host_sync(work, left, right))
            peer.append(rsync_copy(left, right))
        a, b = statistics.median(ours) * 1000, statistics.median(peer) * 1000
        print(f"tree: {small} small files, {large} files of {large_mb} MB; runs: {runs}; cores: {cpus or 'all'}")
        print(f"compare, preset and execute_sync_session: best {min(ours) * 1000:9.1f} ms, median {a:9.1f} ms")
        turns = phases[1:]  # the warm-up turn left out
        split = ", ".join(f"{name} {statistics.median(p[i] for p in turns) * 1000:.0f} ms"
                          for i, name in enumerate(("comparison", "preset", "execution")))
        print(f"medians of the host's parts: {split}")
        print(f"rsync -a: best {min(peer) * 1000:9.1f} ms, median {b:9.1f} ms")
        print(f"ratio {a / b:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
