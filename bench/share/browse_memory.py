#!/usr/bin/env python3
"""A media share's memory under Browse callers that ask and never read: a
folder of 10,000 media files, 40 connections each posting one Browse of
all its children and then reading nothing. Prints the host's resident
memory before, at its peak while they wait, and 5 s after they close,
the time device.xml takes meanwhile, and the answers' page size; then
the share's listing page of that folder fetched 10 times and the memory
left 5 s after the share stops.

    bench/share/browse_memory.py [BUILD_DIR]     (as root: a private network namespace)
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_calls import TimedHost  # noqa: E402

CALLERS = 40
ENTRIES = 10_000
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def browse_request(port, share_id, count="0", start="0"):
    body = (
        '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        f'<u:Browse xmlns:u="{CDS}"><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>'
        f"<Filter>*</Filter><StartingIndex>{start}</StartingIndex><RequestedCount>{count}</RequestedCount>"
        "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>"
    ).encode()
    head = (
        f"POST /_tx/{share_id}/control/cds HTTP/1.1\r\nHost: 10.77.0.1:{port}\r\n"
        f'Content-Type: text/xml; charset="utf-8"\r\nSOAPACTION: "{CDS}#Browse"\r\n'
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode()
    return head + body


def fetch(port, raw):
    with socket.create_connection(("10.77.0.1", port), timeout=10) as connection:
        connection.sendall(raw)
        data = b""
        while True:
            piece = connection.recv(1 << 16)
            if not piece:
                return data
            data += piece
            if b"\r\n\r\n" in data:
                head, _, rest = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                if len(rest) >= length:
                    return data


def main():
    if not os.environ.get("TX_IN_NAMESPACE"):
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                   dict(os.environ, TX_IN_NAMESPACE="1"))
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    for args in (["link", "set", "lo", "up"], ["link", "set", "lo", "multicast", "on"],
                 ["addr", "add", "10.77.0.1/24", "dev", "lo"], ["route", "add", "239.0.0.0/8", "dev", "lo"]):
        subprocess.run(["ip", *args], check=True)
    work = tempfile.mkdtemp(prefix="tx-browse-bench-")
    folder = os.path.join(work, "media")
    os.mkdir(folder)
    for i in range(ENTRIES):
        open(os.path.join(folder, f"track-{i:05}.mp3"), "wb").close()
    host = TimedHost(build_dir, work)
    request = {"request": {"name": "Media", "paths": [folder], "profileId": "personal", "restrictedPaths": [],
                           "address": "10.77.0.1", "folderContents": True, "webShare": True, "mediaShare": True}}
    _, share = host.call("quick_server_start", request)
    port = int(share["url"].split(":")[2].split("/")[0])
    share_id = share["id"]
    device = f"GET /_tx/{share_id}/device.xml HTTP/1.1\r\nHost: 10.77.0.1:{port}\r\n\r\n".encode()
    fetch(port, device)
    page = fetch(port, browse_request(port, share_id))
    returned = re.search(rb"<NumberReturned>(\d+)<", page).group(1).decode()
    pid = host.process.pid
    time.sleep(2)
    before = rss_kib(pid)

    callers = []
    for _ in range(CALLERS):
        caller = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        caller.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        caller.connect(("10.77.0.1", port))
        caller.sendall(browse_request(port, share_id))
        callers.append(caller)
    peak = before
    device_times = []
    until = time.monotonic() + 5
    while time.monotonic() < until:
        peak = max(peak, rss_kib(pid))
        started = time.perf_counter()
        fetch(port, device)
        device_times.append(time.perf_counter() - started)
        time.sleep(0.05)
    for caller in callers:
        caller.close()
    time.sleep(5)
    after = rss_kib(pid)
    # The share's own listing page of the same folder, ten times over, then
    # the share stopped: what the host keeps of the burst.
    listing = f"GET /{share_id}/ HTTP/1.1\r\nHost: 10.77.0.1:{port}\r\n\r\n".encode()
    listing_size = max(len(fetch(port, listing)) for _ in range(10))
    after_pages = rss_kib(pid)
    host.call("quick_server_stop", {"id": share_id})
    time.sleep(5)
    after_stop = rss_kib(pid)
    host.close()
    subprocess.run(["rm", "-rf", work])
    print(f"page: {returned} of {ENTRIES} entries, {len(page)} bytes")
    print(f"host RSS: before {before // 1024} MiB, peak {peak // 1024} MiB with {CALLERS} callers not reading, "
          f"{after // 1024} MiB 5 s after they closed")
    print(f"listing page ({listing_size} bytes) 10 times: {after_pages // 1024} MiB, "
          f"{after_stop // 1024} MiB 5 s after quick_server_stop")
    print(f"device.xml meanwhile: slowest {max(device_times) * 1000:.0f} ms of {len(device_times)}")


main()
