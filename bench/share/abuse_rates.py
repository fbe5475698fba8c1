#!/usr/bin/env python3
"""A web share's request rate for a new client while others abuse its 32
connections: the client's keep-alive GETs of a small file counted over a
window, with no attack and under each of four attacks run from another
process of the same namespace:

    idle32     32 sockets that never send a request, renewed every 15 s
               and at once when the share closes one
    held300    the same with 300 sockets
    flood5000  the same with 5,000 sockets
    slow32     32 sockets that ask for an 8 MiB file and read 16 bytes a
               second through a 4 KiB receive buffer, asking again when closed
    partial32  32 sockets that send the first byte of a request head and
               nothing more, renewed as idle32 (the kernel cannot hold them
               back as it holds silent ones)

The window starts when the client starts connecting, so a wait for room
counts against it; the time to the first answer is printed too.

    bench/share/abuse_rates.py [BUILD_DIR]     (as root: a private network namespace)
"""
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_calls import TimedHost  # noqa: E402

SHARE = "10.77.0.1"
PEER = "10.77.0.2"
WINDOW = 20.0
SETTLE = 3.0
ATTACKS = {"idle32": (32, "silent"), "held300": (300, "silent"), "flood5000": (5000, "silent"),
           "slow32": (32, "slow"), "partial32": (32, "partial")}


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def attack(kind, port, share_id):
    """Runs until killed: keeps `count` sockets open against the share."""
    raise_descriptor_limit()
    count, mode = ATTACKS[kind]
    slow = mode == "slow"
    ask = f"GET /{share_id}/big.bin HTTP/1.1\r\nHost: {SHARE}:{port}\r\n\r\n".encode()
    if mode == "partial":
        ask = ask[:1]
    selector = selectors.DefaultSelector()
    opened = {}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if slow:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((PEER, 0))
        s.setblocking(False)
        s.connect_ex((SHARE, port))
        opened[s] = time.monotonic()
        selector.register(s, selectors.EVENT_READ if mode == "silent" else selectors.EVENT_WRITE)

    def renew(s):
        selector.unregister(s)
        del opened[s]
        s.close()
        open_one()

    for _ in range(count):
        open_one()
    next_read = time.monotonic() + 1
    while True:
        for key, events in selector.select(timeout=0.2):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(ask)
                    selector.modify(s, selectors.EVENT_READ)
                except OSError:
                    renew(s)
                continue
            if not slow:
                renew(s)  # the share closed it (an idle socket is never sent anything)
        now = time.monotonic()
        if slow and now >= next_read:
            next_read = now + 1
            for s in list(opened):
                try:
                    if not s.recv(16):
                        renew(s)
                except BlockingIOError:
                    pass
                except OSError:
                    renew(s)
        if not slow:
            for s, since in list(opened.items()):
                if now - since > 15:
                    renew(s)


def client_rate(port, share_id):
    ask = f"GET /{share_id}/a.txt HTTP/1.1\r\nHost: {SHARE}:{port}\r\n\r\n".encode()
    started = time.monotonic()
    end = started + WINDOW
    answered = 0
    first = None
    connection = None
    while time.monotonic() < end:
        try:
            if connection is None:
                connection = socket.create_connection((SHARE, port), timeout=max(0.1, end - time.monotonic()),
                                                      source_address=(PEER, 0))
            connection.sendall(ask)
            data = b""
            while not (b"\r\n\r\n" in data and data.endswith(b"hello")):
                piece = connection.recv(4096)
                if not piece:
                    raise ConnectionError
                data += piece
            answered += 1
            if first is None:
                first = time.monotonic() - started
        except OSError:
            if connection is not None:
                connection.close()
            connection = None
    if connection is not None:
        connection.close()
    return answered / WINDOW, first


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "attack":
        attack(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    if not os.environ.get("TX_IN_NAMESPACE"):
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                   dict(os.environ, TX_IN_NAMESPACE="1"))
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    for args in (["link", "set", "lo", "up"], ["addr", "add", f"{SHARE}/24", "dev", "lo"],
                 ["addr", "add", f"{PEER}/24", "dev", "lo"]):
        subprocess.run(["ip", *args], check=True)
    work = tempfile.mkdtemp(prefix="tx-abuse-bench-")
    folder = os.path.join(work, "shared")
    os.mkdir(folder)
    with open(os.path.join(folder, "a.txt"), "w") as small:
        small.write("hello")
    with open(os.path.join(folder, "big.bin"), "wb") as big:
        big.write(os.urandom(8 << 20))
    host = TimedHost(build_dir, work)
    request = {"request": {"name": "Abuse", "paths": [folder], "profileId": "personal", "restrictedPaths": [],
                           "address": SHARE, "folderContents": True, "webShare": True, "mediaShare": False}}
    _, share = host.call("quick_server_start", request)
    port = int(share["url"].split(":")[2].split("/")[0])
    share_id = share["id"]
    print(f"load: {os.getloadavg()[0]:.1f}; window {WINDOW:.0f} s per case")
    base, first = client_rate(port, share_id)
    print(f"no attack   {base:8.0f} requests/s  first answer after {first * 1000:.0f} ms")
    for kind in ATTACKS:
        attacker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "attack", kind, str(port), share_id])
        time.sleep(SETTLE)
        rate, first = client_rate(port, share_id)
        attacker.kill()
        attacker.wait()
        shown = "never" if first is None else f"{first * 1000:.0f} ms"
        print(f"{kind:<11} {rate:8.0f} requests/s  ({rate / base:.0%} of unattacked)  first answer after {shown}")
        time.sleep(2)
    print(f"load: {os.getloadavg()[0]:.1f}")
    host.close()
    subprocess.run(["rm", "-rf", work])


main()
