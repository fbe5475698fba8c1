#!/usr/bin/env python3
"""Times the reviewed copy through the headless host against peer tools.

Two sets, each on fresh data in one scratch folder (default: under /var/tmp):
  copy      preflight_local_copy_v2, then copy_items_v2 with its token, in one
            host run (process start and both replies included), against
            cp -a and rsync -a: one file of BIG_MB MiB and SMALL files of 1 to
            8 KiB in 100 folders;
  preflight preflight_local_copy_v2 of a tree of TREE entries (the plan spills
            to its session past 16,384) against du -s, and the host's own
            answer time without its start.
The tools take turns run by run after a warm-up round, so a change in the
machine's load falls on all of them; before each run the previous copy is
removed and the disk synced outside the timing; the medians are printed. Caches stay
warm for every tool alike. Builds nothing; run by hand:
  bench/fileops/preflight_vs_peers.py [BUILD_DIR] [RUNS] [BIG_MB] [SMALL] [TREE]
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def host_session(host, config, env, calls):
    """Runs the calls one after another in one host; the host's answer time
    (first call sent to last reply read) and the replies."""
    proc = subprocess.Popen([host, "--config-dir", config], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
    replies = []
    started = time.perf_counter()
    for n, make in enumerate(calls, 1):
        cmd, args = make(replies)
        proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args, "window": "main"}) + "\n")
        proc.stdin.flush()
        while True:
            line = json.loads(proc.stdout.readline())
            if line.get("id") == n:
                replies.append(line)
                break
    answered = time.perf_counter() - started
    proc.stdin.close()
    proc.wait()
    return answered, replies


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    big_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    small = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
    tree = int(sys.argv[5]) if len(sys.argv) > 5 else 100000
    host = os.path.join(build, "bin", "tarvex-headless")
    if not os.access(host, os.X_OK):
        sys.exit(f"no {host}: build the target tarvex-headless first")
    top = tempfile.mkdtemp(prefix="tx-preflight-bench-", dir="/var/tmp")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(top, "data"))
        config = os.path.join(top, "config")
        os.makedirs(config)
        fstype = subprocess.run(["findmnt", "-no", "FSTYPE", "-T", top], capture_output=True,
                                text=True).stdout.strip()
        print(f"runs: {runs} (median); {fstype} at {top}")
        src = os.path.join(top, "src")
        dst = os.path.join(top, "dst")
        make_data(src, big_mb, small, tree)

        def fresh_dst():
            shutil.rmtree(dst, ignore_errors=True)
            os.makedirs(dst)

        for name in ("big", "small"):
            source = os.path.join(src, name)

            def host_copy():
                args = {"sources": [source], "destination": dst, "opId": "bench"}
                _, replies = host_session(host, config, env, [
                    lambda r: ("preflight_local_copy_v2", args),
                    lambda r: ("copy_items_v2", dict(args, preflightToken=r[0]["ok"]["token"])),
                ])
                assert replies[1]["ok"]["success"], replies

            def cp():
                subprocess.run(["cp", "-a", source, dst + "/"], check=True)

            def rsync():
                subprocess.run(["rsync", "-a", source, dst + "/"], check=True)

            times = interleaved([host_copy, cp, rsync], runs, fresh_dst)
            mib = du_bytes(source) / 1048576
            h, c, r = (statistics.median(t) for t in times)
            print(f"{fstype:6} {name:6} {mib:9.0f} MiB  tarvex preflight+copy {h * 1000:8.1f} ms "
                  f"{mib / h:8.1f} MiB/s | cp -a {c * 1000:8.1f} ms {mib / c:8.1f} MiB/s | "
                  f"rsync -a {r * 1000:8.1f} ms {mib / r:8.1f} MiB/s | tarvex/cp {c / h:.2f}")

        source = os.path.join(src, "tree")
        answers = []

        def host_preflight():
            args = {"sources": [source], "destination": dst, "opId": "bench"}
            answered, replies = host_session(host, config, env, [
                lambda r: ("preflight_local_copy_v2", args),
                lambda r: ("invalidate_local_copy_preflight_v2", {"token": r[0]["ok"]["token"]}),
            ])
            assert replies[0]["ok"]["items"] == tree + 1, replies
            answers.append(answered)

        def du():
            subprocess.run(["du", "-s", source], check=True, stdout=subprocess.DEVNULL)

        def nothing():
            pass

        times = interleaved([host_preflight, du, nothing], runs)
        h, d = statistics.median(times[0]), statistics.median(times[1])
        a = statistics.median(answers[1:])
        print(f"{fstype:6} tree   {tree + 1} entries  tarvex preflight {h * 1000:8.1f} ms "
              f"(answered in {a * 1000:.1f} ms) | du -s {d * 1000:8.1f} ms | "
              f"tarvex/du {h / d:.2f} (answer {a / d:.2f})")
    finally:
        shutil.rmtree(top, ignore_errors=True)


def interleaved(tools, runs, reset=lambda: None):
    for tool in tools:
        reset()
        tool()
    times = [[] for _ in tools]
    for _ in range(runs):
        for at, tool in enumerate(tools):
            # The previous copy is removed and the disk settled before the
            # clock starts, so no run pays for another's files.
            reset()
            os.sync()
            started = time.perf_counter()
            tool()
            times[at].append(time.perf_counter() - started)
    return times


def du_bytes(path):
    return int(subprocess.run(["du", "-sb", path], capture_output=True, text=True).stdout.split()[0])


def make_data(src, big_mb, small, tree):
    os.makedirs(os.path.join(src, "big"))
    with open(os.path.join(src, "big", "data.bin"), "wb") as out:
        for _ in range(big_mb):
            out.write(os.urandom(1 << 20))
    random.seed(7)
    for n in range(small):
        folder = os.path.join(src, "small", "d%03d" % (n % 100))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d" % n), "wb") as out:
            out.write(os.urandom(random.randint(1024, 8192)))
    # Folders of 1,000 entries each: the folder and 999 empty files.
    made = 0
    while made < tree:
        folder = os.path.join(src, "tree", "d%04d" % (made // 1000))
        os.makedirs(folder, exist_ok=True)
        made += 1
        for n in range(min(999, tree - made)):
            open(os.path.join(folder, "f%04d" % n), "wb").close()
            made += 1
    subprocess.run(["sync"])


if __name__ == "__main__":
    main()
