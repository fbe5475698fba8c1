#!/usr/bin/env python3
"""Writes a tree of media files for the duplicate scan benchmarks.

  make_media_tree.py exact DIR FILES TOTAL_MIB
      FILES pictures and videos in folders of 200, TOTAL_MIB in all: same-size
      groups of equal content (copies), same-size groups of unequal content
      (equal first 64 KiB, so only the full digest tells them apart), unique
      sizes, and a few large videos that hold most of the bytes.
  make_media_tree.py jpegs DIR COUNT WIDTH HEIGHT
      COUNT JPEG photos of WIDTH x HEIGHT, made with ImageMagick: a third are
      turned, mirrored or re-encoded copies of others.
  make_media_tree.py small DIR COUNT
      COUNT distinct small JPEG files (160 x 120) for the rescan of cached
      pictures: 500 plasma pictures, each written again with a different
      trailer after its end marker, which decoders ignore.
"""
import os
import random
import subprocess
import sys


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def exact(root, files, total_mib):
    rng = random.Random(7)
    total = total_mib << 20
    big_count = max(4, files // 5000)
    big_share = total * 6 // 10  # large videos
    small_budget = total - big_share
    small_files = files - big_count
    mean_small = max(1024, small_budget // max(1, small_files))
    n = 0

    def name(ext):
        nonlocal n
        n += 1
        return os.path.join(root, "d%04d" % (n // 200), "f%06d.%s" % (n, ext))

    # Large videos: pairs of copies and pairs of near twins.
    for i in range(big_count):
        size = big_share // big_count
        data = os.urandom(size)
        write(name("mp4"), data)
        if i % 2 == 0:
            write(name("mp4"), data)
        else:
            write(name("mp4"), data[:size // 2] + os.urandom(size - size // 2))
    written = n
    head = os.urandom(65536)
    while written < files:
        kind = rng.random()
        size = max(1, int(rng.expovariate(1.0 / mean_small)))
        ext = rng.choice(["jpg", "png", "mov", "heic", "mp4", "txt"])
        if kind < 0.3:  # copies
            data = os.urandom(size)
            for _ in range(rng.randint(2, 4)):
                write(name(ext), data)
        elif kind < 0.45:  # equal size, equal head, different content
            size = max(size, 200000)
            for _ in range(2):
                write(name(ext), head + os.urandom(size - 65536))
        else:
            write(name(ext), os.urandom(size))
        written = n


def jpegs(root, count, width, height):
    os.makedirs(root, exist_ok=True)
    originals = count * 2 // 3
    procs = []
    for i in range(originals):
        out = os.path.join(root, "p%05d.jpg" % i)
        procs.append(subprocess.Popen(["convert-im6.q16", "-size", "%dx%d" % (width, height), "-seed", str(i),
                                       "plasma:fractal", "-quality", "90", out]))
        if len(procs) >= 3:
            procs.pop(0).wait()
    for p in procs:
        p.wait()
    ops = [["-rotate", "90"], ["-flop"], ["-quality", "60"]]
    for j in range(count - originals):
        src = os.path.join(root, "p%05d.jpg" % (j % originals))
        subprocess.run(["convert-im6.q16", src] + ops[j % 3] + [os.path.join(root, "c%05d.jpg" % j)], check=True)


def small(root, count):
    os.makedirs(root, exist_ok=True)
    kinds = min(500, count)
    procs = []
    for i in range(kinds):
        procs.append(subprocess.Popen(["convert-im6.q16", "-size", "160x120", "-seed", str(i), "plasma:fractal",
                                       os.path.join(root, "base%03d.jpg" % i)]))
        if len(procs) >= 8:
            procs.pop(0).wait()
    for p in procs:
        p.wait()
    bases = []
    for i in range(kinds):
        path = os.path.join(root, "base%03d.jpg" % i)
        with open(path, "rb") as f:
            bases.append(f.read())
        os.remove(path)
    for n in range(count):
        write(os.path.join(root, "d%03d" % (n // 500), "s%05d.jpg" % n), bases[n % kinds] + b"trailer %d" % n)


if __name__ == "__main__":
    if sys.argv[1] == "exact":
        exact(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "small":
        small(sys.argv[2], int(sys.argv[3]))
    else:
        jpegs(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
