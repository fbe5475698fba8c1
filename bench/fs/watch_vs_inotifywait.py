#!/usr/bin/env python3
"""Times file creations until their change events arrive: `watch_directory`
through the headless host against `inotifywait -m` on the same folder, both
already watching, with the same events subscribed.

Each run creates COUNT empty files in the watched folder and stops the clock
when the watcher's output has named every one of them: one
"file-system-change" line of kind "create" per file from the host, one line
per file from inotifywait. Builds nothing; run by hand:

    bench/fs/watch_vs_inotifywait.py [BUILD_DIR] [COUNT] [RUNS]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 31

host_path = os.path.join(build_dir, "bin", "tarvex-headless")
if not os.access(host_path, os.X_OK):
    sys.exit(f"no {host_path}: build the target tarvex-headless first")
if shutil.which("inotifywait") is None:
    sys.exit("no inotifywait: install inotify-tools (scripts/setup)")

# The events the host's watcher subscribes to.
EVENTS = ["create", "delete", "modify", "attrib", "moved_from", "moved_to"]


def time_run(prefix, seen_one):
    """Creates the files and reads lines until every one was reported."""
    start = time.perf_counter()
    for i in range(count):
        os.close(os.open(f"{prefix}{i:05}.dat", os.O_CREAT | os.O_WRONLY, 0o644))
    names = set()
    while len(names) < count:
        name = seen_one()
        if name is not None and name.startswith(prefix):
            names.add(name)
    return (time.perf_counter() - start) * 1000


def start_host(work, watched):
    config = os.path.join(work, "config")
    os.mkdir(config)
    host = subprocess.Popen([host_path, "--config-dir", config], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    call = {"id": 1, "cmd": "watch_directory", "args": {"path": watched, "recursive": False, "token": 1}}
    host.stdin.write((json.dumps(call) + "\n").encode())
    host.stdin.flush()
    reply = json.loads(host.stdout.readline())
    assert reply == {"id": 1, "ok": None}, reply

    def seen_one():
        # The payload's second key; a plain search keeps the reader as cheap
        # as the one of inotifywait's lines.
        line = host.stdout.readline()
        if b'"kind":"create"' not in line:
            return None
        start = line.index(b'"path":"') + 8
        return line[start:line.index(b'"', start)].decode()

    return host, seen_one


def start_inotifywait(watched):
    args = ["inotifywait", "-m", "--format", "%w%f"]
    for event in EVENTS:
        args += ["-e", event]
    watcher = subprocess.Popen(args + [watched], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while b"Watches established" not in watcher.stderr.readline():
        pass

    def seen_one():
        return watcher.stdout.readline().decode().rstrip("\n")

    return watcher, seen_one


def main():
    with tempfile.TemporaryDirectory() as work:
        host_folder = os.path.join(work, "host")
        peer_folder = os.path.join(work, "peer")
        os.mkdir(host_folder)
        os.mkdir(peer_folder)
        host, host_seen = start_host(work, host_folder)
        peer, peer_seen = start_inotifywait(peer_folder)
        # Alternating runs, so both meet the same load; the first pair warms up.
        host_times, peer_times = [], []
        for run in range(runs + 1):
            host_times.append(time_run(os.path.join(host_folder, f"{run}-"), host_seen))
            peer_times.append(time_run(os.path.join(peer_folder, f"{run}-"), peer_seen))
        host.stdin.close()
        host.wait()
        peer.terminate()
        peer.wait()
    host_ms = statistics.median(host_times[1:])
    peer_ms = statistics.median(peer_times[1:])
    print(f"files per run: {count}, runs: {runs} (median)")
    print(f"watch_directory via tarvex-headless: {host_ms:.1f} ms")
    print(f"inotifywait -m:                      {peer_ms:.1f} ms")
    print(f"ratio host/inotifywait: {host_ms / peer_ms:.2f}")


main()
