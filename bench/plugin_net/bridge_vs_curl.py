#!/usr/bin/env python3
"""A 5 MiB answer through the plugin localhost bridge of the headless host
against curl on the same lighttpd, in one run: medians of RUNS, interleaved.
The bridge's time runs from writing the call to reading its whole reply (the
body as JSON text); curl's from its start to its end, writing to /dev/null.

    bench/plugin_net/bridge_vs_curl.py [BUILD_DIR] [RUNS] [FOLDER]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from host_calls import TimedHost, bench_arguments, timed_tool  # noqa: E402

build_dir, runs, work = bench_arguments("tx-bridge-bench-")
if not shutil.which("lighttpd"):
    sys.exit("lighttpd is missing (scripts/setup installs it)")

with open(os.path.join(work, "body.txt"), "w") as body:
    body.write(("0123456789abcdef" * 64 + "\n") * (5 * 1024 * 1024 // 1025))
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
with open(os.path.join(work, "lighttpd.conf"), "w") as conf:
    conf.write(f'server.document-root = "{work}"\nserver.bind = "127.0.0.1"\nserver.port = {port}\n'
               f'server.errorlog = "{work}/lighttpd.log"\n')
server = subprocess.Popen(["lighttpd", "-D", "-f", os.path.join(work, "lighttpd.conf")])
host = None
try:
    url = f"http://127.0.0.1:{port}/body.txt"
    for _ in range(100):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", url]).returncode == 0:
            break
        time.sleep(0.1)
    host = TimedHost(build_dir, work)
    host.call("plugin_local_http_request", {"request": {"url": url}})  # the library's first load
    ours, theirs = [], []
    for _ in range(runs):
        elapsed, answer = host.call("plugin_local_http_request", {"request": {"url": url}})
        assert answer["status"] == 200 and len(answer["body"]) > 5_000_000
        ours.append(elapsed)
        theirs.append(timed_tool(["curl", "-s", "-o", "/dev/null", url])[0])
    mine, peer = statistics.median(ours), statistics.median(theirs)
    print(f"5 MiB bridge round trip: ours {mine * 1000:.1f} ms, curl {peer * 1000:.1f} ms, "
          f"ratio {mine / peer:.2f} (bound 1.5)")
finally:
    if host:
        host.close()
    server.terminate()
    server.wait()
    shutil.rmtree(work, ignore_errors=True)
