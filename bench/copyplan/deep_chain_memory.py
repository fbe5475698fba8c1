#!/usr/bin/env python3
"""Peak memory of a planned copy of a very deep folder chain.

Makes a chain of folders a/a/a/... DEPTH levels deep (default 20,000), made
and later removed relative to held folder handles (the
full path is far beyond PATH_MAX), then runs preflight_local_copy_v2 and
copy_items_v2 with its token in one headless host under /usr/bin/time -v,
prints both replies' gist, the host's peak resident memory (VmHWM) and
whether the copy is complete: every level a folder holding exactly the next,
the bottom empty. A host that has not answered
within 15 minutes is ended. Builds nothing; run by hand:
  bench/copyplan/deep_chain_memory.py [BUILD_DIR] [DEPTH]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

def make_chain(top, depth):
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("a", dir_fd=fd)
        below = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def check_chain(top, depth):
    """None when the chain below `top` is complete, else what is wrong."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth):
            names = os.listdir(fd)
            if names != ["a"]:
                return f"level {level} holds {names}"
            below = os.open("a", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = below
        return f"the bottom holds {os.listdir(fd)}" if os.listdir(fd) else None
    finally:
        os.close(fd)


def remove_chain(top):
    """Removes `top`/a level by level: the level below moves up beside it, so
    no step needs a long path, a deep handle or recursion."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while os.path.lexists(os.path.join(top, "a")):
            inner = os.open("a", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            try:
                for name in os.listdir(inner):
                    if name == "a":
                        os.rename("a", "next", src_dir_fd=inner, dst_dir_fd=fd)
                    else:
                        os.unlink(name, dir_fd=inner)
            finally:
                os.close(inner)
            os.rmdir("a", dir_fd=fd)
            if os.path.lexists(os.path.join(top, "next")):
                os.rename("next", "a", src_dir_fd=fd, dst_dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(top)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    host = os.path.join(build, "bin", "tarvex-headless")
    if not os.access(host, os.X_OK):
        sys.exit(f"no {host}: build the target tarvex-headless first")
    top = tempfile.mkdtemp(prefix="tx-deep-chain-", dir="/var/tmp")
    src = os.path.join(top, "src")
    dst = os.path.join(top, "dst")
    config = os.path.join(top, "config")
    for folder in (src, dst, config):
        os.makedirs(folder)
    try:
        make_chain(src, depth)
        source = os.path.join(src, "a")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(top, "data"))
        args = {"sources": [source], "destination": dst, "opId": "deep"}
        preflight = {"id": 1, "cmd": "preflight_local_copy_v2", "args": args, "window": "main"}
        proc = subprocess.Popen(["/usr/bin/time", "-v", host, "--config-dir", config],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        deadline = threading.Timer(900, proc.kill)
        deadline.start()
        proc.stdin.write(json.dumps(preflight) + "\n")
        proc.stdin.flush()
        replies = {}
        while 2 not in replies:
            line = proc.stdout.readline()
            if not line:
                break
            reply = json.loads(line)
            if reply.get("id") not in (1, 2):
                continue
            replies[reply["id"]] = reply
            if reply["id"] == 1:
                if "ok" not in reply:
                    break
                copy = dict(args, preflightToken=reply["ok"]["token"])
                proc.stdin.write(json.dumps({"id": 2, "cmd": "copy_items_v2", "args": copy,
                                             "window": "main"}) + "\n")
                proc.stdin.flush()
        proc.stdin.close()
        proc.stdout.read()
        err = proc.stderr.read()
        proc.wait()
        deadline.cancel()
        for n, reply in sorted(replies.items()):
            body = reply.get("ok", reply.get("err"))
            if isinstance(body, dict):
                body = {k: v for k, v in body.items() if k in ("items", "folders", "message")}
            print(f"reply {n}: {json.dumps(body)[:300]}")
        peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
        print(f"depth {depth}: peak resident {int(peak.group(1)) / 1024:.1f} MiB" if peak
              else f"no peak figure: {err[-500:]}")
        problem = check_chain(dst, depth) if 2 in replies else "no copy ran"
        print("copy complete" if problem is None else f"copy incomplete: {problem}")
    finally:
        for chain in (src, dst):
            if os.path.isdir(chain):
                remove_chain(chain)
        subprocess.run(["rm", "-rf", top], check=False)


if __name__ == "__main__":
    main()
