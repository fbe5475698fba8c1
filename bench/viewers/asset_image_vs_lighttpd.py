#!/usr/bin/env python3
"""A 24-megapixel JPEG shown by an <img>: from the "asset" scheme in the
application's main window, against the same file from lighttpd in the same
web engine (its MiniBrowser under WebKitWebDriver), in one run on one X
display. Each load sets a fresh src (a query the servers ignore, so no cache
answers) and waits for img.decode(); medians of RUNS, the two interleaved.

    xvfb-run -a bench/viewers/asset_image_vs_lighttpd.py [BINARY [RUNS]]
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
import wd  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
LOAD_TIMEOUT_MS = 60_000

TIME_ONE_LOAD = (
    "const [url, ms] = arguments;"
    "return new Promise((resolve) => {"
    "  const image = new Image();"
    "  const start = performance.now();"
    "  setTimeout(() => resolve(-1), ms);"
    "  image.src = url;"
    "  image.decode().then(() => resolve(performance.now() - start), () => resolve(-2));"
    "});")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(test, seconds, what):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.1)


def time_load(session, url):
    ms = session.execute(TIME_ONE_LOAD, url, LOAD_TIMEOUT_MS, timeout=LOAD_TIMEOUT_MS / 1000 + 10)
    if ms < 0:
        raise SystemExit(f"the picture did not load from {url} ({ms})")
    return ms


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin", "tarvex"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    for tool in ("lighttpd", "ffmpeg", "WebKitWebDriver", MINIBROWSER):
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            raise SystemExit(f"{tool} is missing (scripts/setup installs it)")
    with tempfile.TemporaryDirectory(prefix="tx-asset-image-") as work:
        picture = os.path.join(work, "picture.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=6000x4000",
                        "-frames:v", "1", "-q:v", "3", picture], check=True, timeout=120)
        with open(os.path.join(work, "page.html"), "w") as page:
            page.write("<!doctype html><title>bench</title>")
        port = free_port()
        with open(os.path.join(work, "lighttpd.conf"), "w") as conf:
            conf.write(f'server.document-root = "{work}"\nserver.bind = "127.0.0.1"\n'
                       f'server.port = {port}\nserver.errorlog = "{work}/lighttpd.log"\n'
                       'mimetype.assign = (".jpg" => "image/jpeg", ".html" => "text/html")\n')
        lighttpd = subprocess.Popen(["lighttpd", "-D", "-f", os.path.join(work, "lighttpd.conf")])
        driver_port = free_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            driver_url = f"http://127.0.0.1:{driver_port}"

            def driver_ready():
                try:
                    return wd.request("GET", f"{driver_url}/status", timeout=2).get("ready")
                except Exception:
                    return False
            wait_until(driver_ready, 30, "WebKitWebDriver")
            browser = wd.Session(driver_url, {"webkitgtk:browserOptions": {
                "binary": MINIBROWSER, "args": ["--automation"]}})
            browser._call("POST", "/url", {"url": f"http://127.0.0.1:{port}/page.html"})
            theirs_url = f"http://127.0.0.1:{port}/picture.jpg"
            with harness.launched(binary) as run:
                session = run.ready_session()
                ours_url = "asset://localhost/" + urllib.parse.quote(picture, safe="")
                time_load(session, ours_url + "?warm")
                time_load(browser, theirs_url + "?warm")
                ours, theirs = [], []
                for n in range(runs):
                    ours.append(time_load(session, f"{ours_url}?{n}"))
                    theirs.append(time_load(browser, f"{theirs_url}?{n}"))
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"24-megapixel JPEG in <img>   asset {a:8.1f} ms  lighttpd {b:8.1f} ms  ratio {a / b:.2f}")
        finally:
            for process in (driver, lighttpd):
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()


if __name__ == "__main__":
    main()
