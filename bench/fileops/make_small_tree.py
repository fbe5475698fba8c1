#!/usr/bin/env python3
"""Makes the delete benchmarks' data: COUNT files of 1 KiB spread over 100
folders under ROOT. Usage: make_small_tree.py ROOT COUNT"""
import os
import sys

root, count = sys.argv[1], int(sys.argv[2])
block = b"d" * 1024
for n in range(count):
    folder = os.path.join(root, "d%03d" % (n % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d" % n), "wb") as out:
        out.write(block)
