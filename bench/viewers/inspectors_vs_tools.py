#!/usr/bin/env python3
"""Times the git and SQLite inspectors through the headless host against the
git and sqlite3 tools on the same data, in one run. One host serves every
call (its start is left out); a call's time runs from writing its line to
reading its whole reply. Medians of RUNS, host and tool interleaved.

  - get_git_history, limit 10,000, on 10,000 commits vs
    git log --date-order --branches HEAD --format=...;
  - get_git_status on 100,000 files with 1,000 changed vs
    git -c core.preloadIndex=false status --porcelain -uall;
  - get_git_diff of a 100,000-line file with 1,000 changed lines vs git diff;
  - inspect_sqlite_viewer: a filtered, sorted page of a 1,000,000-row table vs
    sqlite3 -readonly running the same page statement.

  bench/viewers/inspectors_vs_tools.py [BUILD_DIR] [RUNS] [FOLDER]
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_calls import TimedHost, bench_arguments, timed_tool  # noqa: E402

build_dir, runs, work = bench_arguments("tx-inspector-bench-")
env = dict(os.environ, HOME=work, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Ann",
           GIT_AUTHOR_EMAIL="ann@example.org", GIT_COMMITTER_NAME="Ann", GIT_COMMITTER_EMAIL="ann@example.org")


def git(repo, *args, **kw):
    return subprocess.run(["git", "-C", repo, *args], env=env, check=True, capture_output=True, **kw).stdout


def make_history(repo, commits):
    git(work, "init", "-q", "-b", "main", repo)
    stream = []
    for i in range(commits):
        message = f"commit {i}\n"
        stream.append(f"commit refs/heads/main\nmark :{i + 1}\n"
                      f"committer Ann <ann@example.org> {1600000000 + i * 60} +0000\n"
                      f"data {len(message)}\n{message}")
        if i:
            stream.append(f"from :{i}\n")
        content = f"{i}\n"
        stream.append(f"M 100644 inline file.txt\ndata {len(content)}\n{content}\n")
    subprocess.run(["git", "-C", repo, "fast-import", "--quiet"], input="".join(stream).encode(), env=env, check=True)
    git(repo, "checkout", "-q", "main")


def make_status_tree(repo, files, changes):
    git(work, "init", "-q", "-b", "main", repo)
    for i in range(files):
        sub = os.path.join(repo, f"d{i // 1000:03}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i}.txt"), "w") as out:
            out.write(f"file {i}\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "tree")
    for i in random.Random(47).sample(range(files), changes):
        with open(os.path.join(repo, f"d{i // 1000:03}", f"f{i}.txt"), "a") as out:
            out.write("changed\n")
    time.sleep(1.1)  # past the index's racy second, so neither side re-reads every file
    git(repo, "status", "--porcelain")  # the index's stat data made current once


def make_diff_file(repo, lines, changes):
    git(work, "init", "-q", "-b", "main", repo)
    path = os.path.join(repo, "big.txt")
    with open(path, "w") as out:
        out.writelines(f"line {i} of the large file\n" for i in range(lines))
    git(repo, "add", "big.txt")
    git(repo, "commit", "-q", "-m", "big")
    body = open(path).read().split("\n")
    for i in random.Random(7).sample(range(lines), changes):
        body[i] = f"changed line {i}"
    with open(path, "w") as out:
        out.write("\n".join(body))
    time.sleep(1.1)
    git(repo, "status", "--porcelain")


def make_table(db, rows):
    subprocess.run(["sqlite3", db], check=True, input=(
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, size INTEGER, note TEXT);"
        f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{rows}) "
        "INSERT INTO items SELECT i, 'item ' || (i * 7919 % 1000003), i * 37 % 100000, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'note ' || (i % 977) END FROM n;").encode())


history_repo = os.path.join(work, "history")
status_repo = os.path.join(work, "status")
diff_repo = os.path.join(work, "diff")
db = os.path.join(work, "rows.db")
make_history(history_repo, 10_000)
make_status_tree(status_repo, 100_000, 1_000)
make_diff_file(diff_repo, 100_000, 1_000)
make_table(db, 1_000_000)

host = TimedHost(build_dir, work)


page_filter, page_sort = "item 12", "size"
page_sql = ("SELECT * FROM \"items\" WHERE " + " OR ".join(
    f"instr(lower(CAST(\"{c}\" AS TEXT)), lower('{page_filter}')) > 0" for c in ("id", "name", "size", "note")) +
    f" ORDER BY \"{page_sort}\" DESC LIMIT 51 OFFSET 1000")
cases = [
    ("get_git_history 10,000", ("get_git_history", {"repoPath": history_repo, "limit": 10_000}),
     ["git", "-C", history_repo, "log", "--date-order", "--branches", "HEAD",
      "--format=%H%x00%h%x00%an%x00%ae%x00%ct%x00%B%x00%P"],
     lambda ok, out: len(ok) == out.count(b"\x00") // 6 == 10_000),
    ("get_git_status 100,000 files", ("get_git_status", {"repoPath": status_repo}),
     ["git", "-C", status_repo, "-c", "core.preloadIndex=false", "status", "--porcelain", "-uall"],
     lambda ok, out: len(ok["files"]) == out.count(b"\n") == 1_000),
    ("get_git_diff 100,000 lines", ("get_git_diff", {"repoPath": diff_repo, "filePath": "big.txt"}),
     ["git", "-C", diff_repo, "diff", "--", "big.txt"],
     lambda ok, out: sum(1 for l in ok if l["line_type"] == "add") == 1_000),
    ("inspect_sqlite_viewer page", ("inspect_sqlite_viewer", {
        "path": db, "object": "items", "offset": 1000, "sort": page_sort, "descending": True, "filter": page_filter}),
     ["sqlite3", "-readonly", db, page_sql],
     lambda ok, out: len(ok["rows"]) == 50 and out.count(b"\n") == 51),
]

try:
    print(f"{runs} runs each, medians; host and tool interleaved")
    print(f"{'case':<30} {'host ms':>9} {'tool ms':>9} {'ratio':>6}")
    for name, (command, args), argv, same in cases:
        host_times, tool_times = [], []
        host.call(command, args)  # libgit2's first load and the caches warm, on both sides
        timed_tool(argv, env)
        for _ in range(runs):
            seconds, ok = host.call(command, args)
            host_times.append(seconds)
            seconds, out = timed_tool(argv, env)
            tool_times.append(seconds)
            if not same(ok, out):
                sys.exit(f"{name}: the host's answer and the tool's output differ")
        h, t = statistics.median(host_times) * 1000, statistics.median(tool_times) * 1000
        print(f"{name:<30} {h:9.1f} {t:9.1f} {h / t:6.2f}")
finally:
    host.close()
    shutil.rmtree(work, ignore_errors=True)
