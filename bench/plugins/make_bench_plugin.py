"""A 50 MB plugin folder for the plugin benchmarks: plugin.json and index.js
at its root, 25 x 1 MB of text in TEXT_DIR and 25 x 1 MB of random bytes in
BLOB_DIR (both relative to the folder, "." for the root).
Usage: make_bench_plugin.py FOLDER TEXT_DIR BLOB_DIR"""
import os
import random
import sys

src, text_dir, blob_dir = sys.argv[1:4]
for sub in (text_dir, blob_dir):
    os.makedirs(os.path.join(src, sub), exist_ok=True)
open(os.path.join(src, "plugin.json"), "w").write(
    '{"id":"bench","name":"Bench","version":"1.0.0","author":"A","description":"D","type":"tool",'
    '"entryPoint":"index.js","capabilities":{"readonly":true}}')
open(os.path.join(src, "index.js"), "w").write("export default {};\n")
words = "plugin install review stage commit manifest package archive folder transaction".split()
rng = random.Random(7)
for i in range(25):  # 25 x 1 MB of text
    text = " ".join(rng.choice(words) for _ in range(140_000))[:1_000_000]
    open(os.path.join(src, text_dir, f"text{i}.txt"), "w").write(text)
for i in range(25):  # 25 x 1 MB of random bytes
    open(os.path.join(src, blob_dir, f"blob{i}.bin"), "wb").write(os.urandom(1_000_000))
