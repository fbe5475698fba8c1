"""Starts the application and WebKitWebDriver for one scenario and cleans up after it.

The application is started by the test itself (with --automation and an inspector
server on a free loopback port), and the driver attaches to it with --target, so a
scenario can see the process's exit code and open a new session after a renderer
crash. Each run gets its own configuration folder; nothing touches the real home.
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error

import wd

START_TIMEOUT_S = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def parent_map():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    return parents


def descendants(root):
    """The process tree below root (never counted machine-wide by name)."""
    parents = parent_map()
    found, frontier = [], [root]
    while frontier:
        current = frontier.pop()
        for pid, parent in parents.items():
            if parent == current and pid not in found:
                found.append(pid)
                frontier.append(pid)
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def is_running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def kill_tree(process):
    if process is None:
        return
    for pid in [process.pid] + descendants(process.pid):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=10)


class Run:
    """One application instance with its driver and configuration folder."""

    def __init__(self, binary, work_dir, settings=None, automation=True):
        self.binary = binary
        self.work_dir = work_dir
        self.config_dir = os.path.join(work_dir, "config")
        os.makedirs(self.config_dir, exist_ok=True)
        if settings is not None:
            with open(os.path.join(self.config_dir, "settings.json"), "w") as out:
                json.dump(settings, out)
        self.automation = automation
        self.app = None
        self.driver = None
        self.inspector_port = None
        self.driver_url = None
        self.log_path = os.path.join(work_dir, "app.log")
        self.started_at = None

    def start_app(self, log_name="app.log"):
        env = dict(os.environ)
        args = [self.binary, "--config-dir", self.config_dir]
        if self.automation:
            self.inspector_port = free_port()
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector_port}"
            args.append("--automation")
        log = open(os.path.join(self.work_dir, log_name), "wb")
        process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        return process

    def start(self):
        self.started_at = time.time()
        self.app = self.start_app()
        if self.automation:
            self.start_driver()
        return self

    def start_driver(self):
        port = free_port()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{self.inspector_port}"],
            stdout=open(os.path.join(self.work_dir, "driver.log"), "wb"),
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.driver_url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            try:
                if wd.request("GET", f"{self.driver_url}/status", timeout=2).get("ready"):
                    return
            except (OSError, wd.WebDriverError, urllib.error.URLError):
                pass
            time.sleep(0.1)
        raise AssertionError("WebKitWebDriver did not become ready")

    def session(self, timeout=START_TIMEOUT_S):
        """A new session on the running application; retried while it starts up."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            self.expect_running()
            try:
                return wd.Session(self.driver_url)
            except (wd.WebDriverError, OSError) as failure:
                last = failure
                time.sleep(0.25)
        raise AssertionError(f"no WebDriver session within {timeout} s: {last}")

    def ready_session(self, timeout=START_TIMEOUT_S):
        session = self.session(timeout)
        session.wait_for_text("#status", "ready", timeout)
        return session

    def expect_running(self):
        if self.app.poll() is not None:
            raise AssertionError(f"the application exited with code {self.app.returncode}\n"
                                 + self.log_tail())

    def wait_exit(self, timeout):
        try:
            return self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the application did not exit within {timeout} s") from None

    def web_processes(self):
        return [pid for pid in descendants(self.app.pid)
                if command_name(pid).startswith("WebKitWebProces") and is_running(pid)]

    def health_records(self):
        path = os.path.join(self.config_dir, "app-health.ndjson")
        try:
            with open(path) as log:
                return [json.loads(line) for line in log if line.strip()]
        except OSError:
            return []

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    def stop(self):
        kill_tree(self.driver)
        kill_tree(self.app)


@contextlib.contextmanager
def launched(binary, settings=None, keep_dir=False):
    work_dir = tempfile.mkdtemp(prefix="tarvex-e2e-")
    run = Run(binary, work_dir, settings)
    try:
        yield run.start()
    finally:
        run.stop()
        if not keep_dir:
            shutil.rmtree(work_dir, ignore_errors=True)
