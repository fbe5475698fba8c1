"""One headless host serving timed calls from a benchmark script: its start
is left out; a call's time runs from writing its line to reading its whole
reply. Benchmarks in the folders below import it:

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    from host_calls import TimedHost
"""
import json
import os
import subprocess
import sys
import tempfile
import time


class TimedHost:
    def __init__(self, build_dir, work_dir):
        host_bin = os.path.join(build_dir, "bin", "tarvex-headless")
        config = tempfile.mkdtemp(dir=work_dir, prefix="config-")
        # Buffered: an unbuffered readline reads a long reply one byte a call.
        self.process = subprocess.Popen([host_bin, "--config-dir", config], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0

    def call(self, command, args):
        """Seconds taken and the "ok" value; a failed call ends the script."""
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": command, "window": "main", "args": args}) + "\n"
        prefix = b'{"id":%d,' % self.next_id
        started = time.perf_counter()
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()
        while True:
            reply = self.process.stdout.readline()
            if not reply:
                sys.exit("the host ended")
            if reply.startswith(prefix):
                break
        elapsed = time.perf_counter() - started
        answer = json.loads(reply)
        if "ok" not in answer:
            sys.exit(f"{command} failed: {answer}")
        return elapsed, answer["ok"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def bench_arguments(prefix):
    """BUILD_DIR, RUNS and a fresh work folder below FOLDER from the command line."""
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
    return build_dir, runs, tempfile.mkdtemp(dir=folder, prefix=prefix)


def timed_tool(argv, env=None):
    """Seconds a tool took and its standard output."""
    started = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, check=True, env=env).stdout
    return time.perf_counter() - started, out
