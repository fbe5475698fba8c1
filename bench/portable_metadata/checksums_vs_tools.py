#!/usr/bin/env python3
"""Times compute_checksums through the headless host against md5sum,
sha256sum and sha512sum on the same 1 GiB file, in one run, the file in the
page cache for both. One host serves every call (its start is left out); a
call's time runs from writing its line to reading its reply. CRC-32 has no
peer tool here and is only reported.

  bench/portable_metadata/checksums_vs_tools.py [BUILD_DIR] [RUNS] [FOLDER]
"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_calls import TimedHost, bench_arguments, timed_tool  # noqa: E402


build_dir, runs, work = bench_arguments("tx-checksum-bench-")
data = os.path.join(work, "one-gib.bin")
with open(data, "wb") as out:
    chunk = os.urandom(1 << 20)
    for _ in range(1024):
        out.write(chunk)
subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)  # into the page cache

host = TimedHost(build_dir, work)


def host_call(algorithm):
    seconds, ok = host.call("compute_checksums", {"paths": [data], "algorithm": algorithm})
    return seconds, ok[0]["hash"]


def tool_call(tool):
    seconds, out = timed_tool([tool, data])
    return seconds, out.split()[0].decode()


try:
    print(f"1 GiB file in {work}, {runs} runs each, medians; host and tool interleaved")
    print(f"{'algorithm':<10} {'host s':>8} {'tool s':>8} {'ratio':>6}")
    for algorithm, tool in (("md5", "md5sum"), ("sha256", "sha256sum"), ("sha512", "sha512sum"), ("crc32", None)):
        host_times, tool_times = [], []
        for _ in range(runs):
            seconds, digest = host_call(algorithm)
            host_times.append(seconds)
            if tool:
                seconds, tool_digest = tool_call(tool)
                tool_times.append(seconds)
                if tool_digest != digest:
                    sys.exit(f"{algorithm}: {digest} differs from {tool}'s {tool_digest}")
        h = statistics.median(host_times)
        if tool:
            t = statistics.median(tool_times)
            print(f"{algorithm:<10} {h:8.3f} {t:8.3f} {h / t:6.2f}")
        else:
            print(f"{algorithm:<10} {h:8.3f} {'-':>8} {'-':>6}")
finally:
    host.close()
    os.remove(data)
    subprocess.run(["rm", "-rf", work])
