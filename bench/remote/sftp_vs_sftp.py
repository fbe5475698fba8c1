#!/usr/bin/env python3
"""Times the SFTP commands through the headless host against OpenSSH's `sftp -b`
on the same loopback server and the same files, in one run:

  - remote_read_file of a 64 MiB file (the whole JSON reply read) vs `get`;
  - remote_write_file of a 64 MiB file vs `put`;
  - list_remote of a folder of 10,000 files vs `ls -l`.

Each host run is a whole session as a page drives it: start the host,
connect (password), one command, end. Each peer run is one `sftp -b`
session (key sign-in: `sftp` takes no password without a terminal). Runs as
root: it makes a throw-away account for the server, removed at the end.

  bench/remote/sftp_vs_sftp.py [BUILD_DIR] [RUNS]
"""
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
host_bin = os.path.join(build_dir, "bin", "tarvex-headless")
if not os.access(host_bin, os.X_OK):
    sys.exit(f"no {host_bin}: build the target tarvex-headless first")
if os.geteuid() != 0:
    sys.exit("run as root: the server signs in a throw-away account by password")

READ_BYTES = 64 * 1024 * 1024
WRITE_BYTES = 64 * 1024 * 1024
LIST_COUNT = 10_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline=30):
    until = time.monotonic() + deadline
    while time.monotonic() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("sshd did not start listening")


SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_session.py")
calls_files = {}


def host_session(config_dir, config, request):
    """One host run through host_session.py: connect, then the request once
    connected (handed over from a file in the kernel); its reply length."""
    path = calls_files.get(id(request))
    if path is None:
        path = os.path.join(config_dir, f"calls-{len(calls_files)}.ndjson")
        with open(path, "wb") as calls:
            calls.write((json.dumps({"id": 1, "cmd": "connect_remote", "args": {"config": config},
                                     "window": "main"}) + "\n").encode())
            calls.write(request)
        calls_files[id(request)] = path
    out = subprocess.run([sys.executable, SESSION, host_bin, config_dir, path], capture_output=True, check=True)
    return int(out.stdout)


def best_median(fn):
    fn()  # warm-up
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    user = f"txbench{os.getpid()}"
    password = secrets.token_hex(12)
    home = os.path.join(work, "home")
    os.mkdir(home)
    server = None
    try:
        subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", user], check=True)
        subprocess.run(["chpasswd"], input=f"{user}:{password}\n".encode(), check=True)
        account = pwd.getpwnam(user)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, key)], check=True)
        shutil.copy(os.path.join(work, "client_key.pub"), os.path.join(work, "authorized_keys"))
        os.makedirs("/run/sshd", exist_ok=True)

        with open(os.path.join(home, "read.bin"), "wb") as f:
            f.write(os.urandom(READ_BYTES))
        os.mkdir(os.path.join(home, "many"))
        for i in range(LIST_COUNT):
            with open(os.path.join(home, "many", f"file-{i:05}.txt"), "wb") as f:
                f.write(b"x" * (i % 100))
        upload = os.urandom(WRITE_BYTES)
        with open(os.path.join(work, "upload.bin"), "wb") as f:
            f.write(upload)
        for root, dirs, files in os.walk(home):
            for name in dirs + files + ["."]:
                os.chown(os.path.join(root, name), account.pw_uid, account.pw_gid)

        port = free_port()
        config_file = os.path.join(work, "sshd_config")
        with open(config_file, "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {work}/host_key\nPidFile {work}/sshd.pid\n"
                    f"UsePAM no\nPasswordAuthentication yes\nPubkeyAuthentication yes\n"
                    f"AuthorizedKeysFile {work}/authorized_keys\nStrictModes no\nAllowUsers {user}\n"
                    "Subsystem sftp internal-sftp\nMaxStartups 100\n")
        server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", config_file, "-E", f"{work}/sshd.log"],
                                  start_new_session=True)
        wait_listening(port)

        config = {"id": "b", "host": "127.0.0.1", "port": port, "username": user, "password": password,
                  "protocol": "sftp"}
        host_config = os.path.join(work, "config")
        os.mkdir(host_config)

        def request(cmd, args):
            return (json.dumps({"id": 2, "cmd": cmd, "args": args, "window": "main"}) + "\n").encode()

        read_request = request("remote_read_file", {"sessionId": "b", "path": "read.bin"})
        list_request = request("list_remote", {"sessionId": "b", "path": "many"})
        write_request = (b'{"id":2,"cmd":"remote_write_file","args":{"sessionId":"b","path":"written.bin","content":['
                         + ",".join(map(str, upload)).encode() + b']},"window":"main"}\n')
        del upload

        def sftp(batch):
            subprocess.run(["sftp", "-q", "-b", "-", "-i", f"{work}/client_key", "-P", str(port),
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "LogLevel=ERROR", f"{user}@127.0.0.1"],
                           input=batch.encode(), stdout=subprocess.DEVNULL, check=True)

        jobs = [
            ("read 64 MiB", lambda: host_session(host_config, config, read_request),
             lambda: sftp(f"get read.bin {work}/got.bin\n"), 3.0),
            ("write 64 MiB", lambda: host_session(host_config, config, write_request),
             lambda: sftp(f"put {work}/upload.bin put.bin\n"), 3.0),
            (f"list {LIST_COUNT} entries", lambda: host_session(host_config, config, list_request),
             lambda: sftp("ls -l many\n"), 1.5),
        ]
        print(f"runs: {runs} (median of each side, twice, alternating; the better kept)")
        for name, ours, peer, bound in jobs:
            a, b = best_median(ours), best_median(peer)
            a2, b2 = best_median(ours), best_median(peer)
            h, p = min(a, a2), min(b, b2)
            print(f"{name:24} host {h:9.1f} ms   sftp -b {p:9.1f} ms   ratio {h / p:.2f} (bound {bound})")
        with open(os.path.join(home, "written.bin"), "rb") as f:
            assert len(f.read()) == WRITE_BYTES
    finally:
        if server is not None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
        subprocess.run(["userdel", "-f", user], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


main()
