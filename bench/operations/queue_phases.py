"""Times the queue benchmark's two sides from Python, which waits on the
host's replies with a blocking read rather than a shell's polling: the host
is started, given the 1,000 enqueues, given the 1,000 claims the moment the
1,000th reply is out, and timed until it has exited with every reply read;
the peer is xargs running stat over the same paths, its output read the same
way. The sides alternate run by run; prints both medians and the ratio.

  queue_phases.py HOST WORK RUNS
"""
import os
import statistics
import subprocess
import sys
import time

host, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
queue_lines = open(os.path.join(work, "queue-lines"), "rb").read()
claim_lines = open(os.path.join(work, "claim-lines"), "rb").read()
paths = os.path.join(work, "paths")


def read_lines(stream, until):
    seen = 0
    chunks = []
    while until is None or seen < until:
        chunk = os.read(stream.fileno(), 1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
        seen += chunk.count(b"\n")
    return seen, b"".join(chunks)


def run_host(index):
    config = os.path.join(work, f"config-{index}")
    os.mkdir(config)
    start = time.perf_counter()
    child = subprocess.Popen([host, "--config-dir", config], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    child.stdin.write(queue_lines)
    queued, first = read_lines(child.stdout, 1000)
    child.stdin.write(claim_lines)
    child.stdin.close()
    rest_count, rest = read_lines(child.stdout, None)
    child.wait()
    elapsed = time.perf_counter() - start
    return elapsed, queued + rest_count, (first + rest).count(b'"error":null')


def run_stat():
    start = time.perf_counter()
    child = subprocess.Popen(["xargs", "-a", paths, "stat", "-c", "%d %i %s %Y %f"],
                             stdout=subprocess.PIPE, bufsize=0)
    count, _ = read_lines(child.stdout, None)
    child.wait()
    return time.perf_counter() - start, count


_, lines, unchanged = run_host("warm")
run_stat()
print(f"host lines: {lines}, entries claimed unchanged: {unchanged}, runs: {runs} (median)")
hosts, stats = [], []
for index in range(runs):
    hosts.append(run_host(index)[0])
    stats.append(run_stat()[0])
host_ms = statistics.median(hosts) * 1000
stat_ms = statistics.median(stats) * 1000
print(f"queue 1,000 x 10 sources and claim them (host) {host_ms:8.1f} ms  peer {stat_ms:8.1f} ms"
      f"  ratio {host_ms / stat_ms:.2f}")
