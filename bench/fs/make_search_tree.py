#!/usr/bin/env python3
"""Makes the two trees of bench/fs/search_vs_peers.sh.

  make_search_tree.py names DIR ENTRIES   ENTRIES items (a folder per 100)
  make_search_tree.py text DIR FILES MB   FILES text files, MB megabytes in all

Names: folders "dir_N" holding "file_N_M.dat"; one name in 2,000 holds
"report", so a name search finds about 100 hits (below the cap of 200).
Text: lines of ordinary words in mixed case; one file in 500 holds the
needle "zebra crossing" on its last line, so every other file is read whole.
"""
import os
import random
import sys

WORDS = ("the quick Brown fox jumps over lazy dog Alpha beta GAMMA delta "
         "river mountain Window door table chair paper pencil").split()


def make_names(root, entries):
    os.makedirs(root, exist_ok=True)
    made = 0
    folder = 0
    while made < entries:
        path = os.path.join(root, f"dir_{folder}")
        os.mkdir(path)
        made += 1
        for i in range(min(99, entries - made)):
            name = f"file_{folder}_{i}.dat"
            if (made + i) % 2000 == 0:
                name = f"Annual_report_{folder}_{i}.pdf"
            open(os.path.join(path, name), "w").close()
        made += min(99, entries - made)
        folder += 1


def make_text(root, files, megabytes):
    os.makedirs(root, exist_ok=True)
    rng = random.Random(7)
    per_file = megabytes * 1024 * 1024 // files
    lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))) for _ in range(4000)]
    for i in range(files):
        folder = os.path.join(root, f"part_{i // 250}")
        os.makedirs(folder, exist_ok=True)
        chunks = []
        size = 0
        while size < per_file:
            line = lines[rng.randrange(len(lines))]
            chunks.append(line)
            size += len(line) + 1
        if i % 500 == 499:
            chunks.append("and then a Zebra Crossing appeared")
        with open(os.path.join(folder, f"text_{i}.txt"), "w") as out:
            out.write("\n".join(chunks) + "\n")


if __name__ == "__main__":
    kind, root = sys.argv[1], sys.argv[2]
    if kind == "names":
        make_names(root, int(sys.argv[3]))
    else:
        make_text(root, int(sys.argv[3]), int(sys.argv[4]))
