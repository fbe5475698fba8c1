#!/usr/bin/env python3
"""One headless-host session as a page drives it: the first call of CALLS
(connect_remote), then, once it has answered, the second; prints the length of
the second reply. Calls sent together would race: the second could run
before the session is stored.

  host_session.py HOST_BIN CONFIG_DIR CALLS_NDJSON
"""
import os
import subprocess
import sys

host_bin, config_dir, calls_path = sys.argv[1:4]
calls = open(calls_path, "rb")
connect = calls.readline()
request_at = calls.tell()
request_size = os.fstat(calls.fileno()).st_size - request_at
# Unbuffered: after the connect reply the rest of the output goes straight
# to `wc -c`, as a shell pipeline would count it; Python reading a 240 MB
# reply itself would cost more than the host's own work.
proc = subprocess.Popen([host_bin, "--config-dir", config_dir], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
proc.stdin.write(connect)
proc.stdin.flush()
while True:
    line = proc.stdout.readline()
    if not line:
        sys.exit("the host ended before connecting")
    if line.startswith(b'{"id":1,'):
        if b'"ok"' not in line:
            sys.exit(f"connect failed: {line[:300]!r}")
        break
# The call goes from the file to the host's input in the kernel, as a shell
# redirection would hand it over; Python holding 240 MB would be measured.
while request_size > 0:
    sent = os.sendfile(proc.stdin.fileno(), calls.fileno(), request_at, request_size)
    request_at += sent
    request_size -= sent
proc.stdin.close()
counted = subprocess.run(["sh", "-c", "dd bs=12 count=1 2>/dev/null; echo; wc -c"], stdin=proc.stdout,
                         capture_output=True, check=True).stdout
proc.wait()
head, count = counted.split(b"\n")[:2]
if not head.startswith(b'{"id":2,"ok"'):
    sys.exit(f"call failed: {head!r}")
print(len(head) + int(count))
