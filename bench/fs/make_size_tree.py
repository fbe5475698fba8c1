#!/usr/bin/env python3
"""Makes FILES files spread over FOLDERS folders below ROOT: folders nested
up to four deep (a branch of a source tree or a photo library), sparse files
of spread-out sizes, one in twenty a symbolic link."""
import os
import random
import sys


def main():
    root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(13)
    os.makedirs(root, exist_ok=True)
    made = [root]
    for n in range(folders - 1):
        parent = rng.choice(made[-50:]) if len(made) > 1 and rng.random() < 0.7 else root
        if parent.count(os.sep) - root.count(os.sep) >= 4:
            parent = root
        path = os.path.join(parent, f"folder {n:04d}")
        os.mkdir(path)
        made.append(path)
    for n in range(files):
        folder = made[n % len(made)]
        path = os.path.join(folder, f"file_{n:06d}.dat")
        if n % 20 == 19:
            os.symlink(f"file_{n - 1:06d}.dat", path)
            continue
        with open(path, "wb") as item:
            item.truncate(rng.randint(0, 5_000_000))


if __name__ == "__main__":
    main()
