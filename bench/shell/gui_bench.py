#!/usr/bin/python3
"""Figures of the desktop executable under a virtual X server.

- start-up: from just before the process is started to the page's first IPC call
  (and to that call's reply), read from the page's own clock;
- IPC round trip through the real web view: sequential calls of app_close_status
  timed in batches, because the page's clock is quantised to 1 ms;
- memory: RSS and PSS of the application's process tree with one window.

Usage: gui_bench.py --binary build/bin/tarvex [--runs 5]
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
import harness  # noqa: E402

IPC_WARMUP = 50
IPC_BATCHES = 50
IPC_BATCH_SIZE = 20
MEMORY_SETTLE_S = 5

IPC_SCRIPT = """
const [warmup, batches, size] = arguments;
for (let i = 0; i < warmup; i++) await tx.invoke("app_close_status", {});
const times = [];
for (let b = 0; b < batches; b++) {
  const start = performance.now();
  for (let i = 0; i < size; i++) await tx.invoke("app_close_status", {});
  times.push(performance.now() - start);
}
return times;
"""


def smaps_rollup(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                parts = line.split()
                if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
                    values[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return values


def memory_of_tree(root):
    rows = []
    for pid in [root] + harness.descendants(root):
        if not harness.is_running(pid):
            continue
        values = smaps_rollup(pid)
        if values:
            rows.append((harness.command_name(pid), values.get("Rss", 0), values.get("Pss", 0)))
    return rows


def start_up(binary, runs):
    first_call, first_reply = [], []
    for _ in range(runs):
        with harness.launched(binary) as run:
            # harness.launched starts the process; its clock starts just before.
            started_ms = run.started_at * 1000
            session = run.ready_session()
            timing = session.execute("return window.__TX_TIMING__;")
            first_call.append(timing["firstCallAt"] - started_ms)
            first_reply.append(timing["firstReplyAt"] - started_ms)
    return first_call, first_reply


def ipc_and_memory(binary):
    with harness.launched(binary) as run:
        session = run.ready_session()
        batches = session.execute(
            "return (async () => {" + IPC_SCRIPT + "})();",
            IPC_WARMUP, IPC_BATCHES, IPC_BATCH_SIZE, timeout=120)
        time.sleep(MEMORY_SETTLE_S)
        return [t / IPC_BATCH_SIZE for t in batches], memory_of_tree(run.app.pid)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp",
                               sys.executable] + sys.argv)
    binary = os.path.abspath(options.binary)

    first_call, first_reply = start_up(binary, options.runs)
    print(f"start-up, {options.runs} runs (ms from exec): first IPC call median "
          f"{statistics.median(first_call):.0f} (min {min(first_call):.0f}, max {max(first_call):.0f}); "
          f"its reply median {statistics.median(first_reply):.0f}")

    per_call, memory = ipc_and_memory(binary)
    print(f"IPC round trip (app_close_status, {IPC_BATCHES} batches of {IPC_BATCH_SIZE}, ms per call): "
          f"median {statistics.median(per_call):.3f}, mean {statistics.mean(per_call):.3f}, "
          f"worst batch {max(per_call):.3f}")

    total_rss = sum(rss for _, rss, _ in memory)
    total_pss = sum(pss for _, _, pss in memory)
    print(f"memory, one window, {MEMORY_SETTLE_S} s after the page was ready (MiB):")
    for name, rss, pss in memory:
        print(f"  {name:<18} RSS {rss / 1024:7.1f}  PSS {pss / 1024:7.1f}")
    print(f"  {'total':<18} RSS {total_rss / 1024:7.1f}  PSS {total_pss / 1024:7.1f}")


if __name__ == "__main__":
    main()
