#!/usr/bin/env python3
"""Writes the mixed set every archive benchmark shares: about 1 GB in 20,004
files, the same bytes on every run and every machine.

  src/   12,000 source-like text files (1-30 KiB)
  docs/   5,000 documents: Markdown, HTML and CSV (4-76 KiB)
  data/   3,000 compressed-looking files, incompressible bytes (16-128 KiB)
  big/    four 100 MiB files: a log, random bytes, a sparse disk image and a
          half-compressible capture

Usage: make_mixed_set.py OUTPUT_FOLDER   (the folder must not exist yet)

Every file gets the same modification time, so archives made from the set
are the same byte for byte too.
"""
import os
import random
import sys

MiB = 1024 * 1024
BIG_SIZE = 100 * MiB
FIXED_MTIME = 1_700_000_000

WORDS = ("alpha beta gamma delta panel folder archive member reader offset "
         "length buffer window cache entry header record table index value "
         "status result error source target copy move rename delete sort "
         "filter select view edit search match range block chunk stream").split()


def source_corpus(rng, size):
    """Lines that look like C++: nesting, identifiers, comments, literals."""
    out, total, depth = [], 0, 0
    while total < size:
        kind = rng.random()
        ind = "    " * depth
        a, b, c = rng.choice(WORDS), rng.choice(WORDS), rng.choice(WORDS)
        if kind < 0.12 and depth < 4:
            line = f"{ind}if ({a}_{b} != {c}.size()) {{"
            depth += 1
        elif kind < 0.24 and depth > 0:
            depth -= 1
            line = "    " * depth + "}"
        elif kind < 0.34:
            line = f"{ind}// Keep the {a} {b} apart from the {c} so a retry sees it."
        elif kind < 0.44:
            line = f"{ind}for (auto& {a} : {b}s_) {c}_ += {a}.{b}({rng.randrange(4096)});"
        elif kind < 0.52:
            line = ""
        else:
            line = f"{ind}auto {a}_{rng.randrange(100)} = {b}::{c}({a}, {rng.randrange(1 << 20)});"
        out.append(line)
        total += len(line) + 1
    return "\n".join(out).encode()


def document_corpus(rng, size):
    """Prose paragraphs with some markup and numbers."""
    out, total = [], 0
    while total < size:
        n = rng.randrange(20, 120)
        words = [rng.choice(WORDS) for _ in range(n)]
        for i in range(0, n, rng.randrange(7, 15)):
            words[i] = words[i].capitalize() + ("," if rng.random() < 0.5 else ".")
        para = " ".join(words) + "."
        if rng.random() < 0.2:
            para = f"## {rng.choice(WORDS).capitalize()} {rng.randrange(1000)}\n\n" + para
        if rng.random() < 0.15:
            para += "\n\n| key | value |\n|---|---|\n" + "".join(
                f"| {rng.choice(WORDS)} | {rng.randrange(10**6)} |\n" for _ in range(rng.randrange(2, 9)))
        out.append(para)
        total += len(para) + 2
    return "\n\n".join(out).encode()


def slice_of(rng, corpus, size):
    start = rng.randrange(0, len(corpus) - size)
    return corpus[start:start + size]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_big(path, rng, make_block):
    """Writes BIG_SIZE bytes made of 1 MiB blocks."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for i in range(BIG_SIZE // MiB):
            f.write(make_block(rng, i))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_mixed_set.py OUTPUT_FOLDER")
    root = sys.argv[1]
    os.makedirs(root)  # refuses an existing folder: never mix two sets
    rng = random.Random(20)
    src = source_corpus(rng, 8 * MiB)
    docs = document_corpus(rng, 8 * MiB)

    for i in range(12_000):
        ext = ("cpp", "h", "py", "ts")[i % 4]
        path = f"{root}/src/mod{i % 40:02d}/pkg{i // 40 % 30:02d}/file{i:05d}.{ext}"
        header = f"// file {i:05d}\n".encode()
        write(path, header + slice_of(rng, src, rng.randrange(1024, 30 * 1024)))

    for i in range(5_000):
        ext = ("md", "html", "csv", "txt")[i % 4]
        path = f"{root}/docs/shelf{i % 25:02d}/doc{i:05d}.{ext}"
        body = slice_of(rng, docs, rng.randrange(4 * 1024, 76 * 1024))
        if ext == "html":
            body = b"<html><body><p>" + body.replace(b"\n\n", b"</p>\n<p>") + b"</p></body></html>\n"
        elif ext == "csv":
            body = body.replace(b" ", b",")
        write(path, body)

    for i in range(3_000):
        ext = ("gz", "jpg", "zst")[i % 3]
        path = f"{root}/data/batch{i % 20:02d}/blob{i:05d}.{ext}"
        write(path, rng.randbytes(rng.randrange(16 * 1024, 128 * 1024)))

    log_lines = src.split(b"\n")
    write_big(f"{root}/big/server.log", rng, lambda r, i: b"".join(
        b"2026-12-%02d %06d " % (i % 28 + 1, n) + r.choice(log_lines) + b"\n"
        for n in range(20_000))[:MiB].ljust(MiB, b"\n"))
    write_big(f"{root}/big/random.bin", rng, lambda r, i: r.randbytes(MiB))
    write_big(f"{root}/big/disk.img", rng,
              lambda r, i: r.randbytes(MiB) if i % 4 == 0 else bytes(MiB))
    write_big(f"{root}/big/capture.raw", rng, lambda r, i: b"".join(
        r.randbytes(512) + bytes(512) for _ in range(1024)))

    for folder, dirs, files in os.walk(root, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(folder, name), (FIXED_MTIME, FIXED_MTIME))
    os.utime(root, (FIXED_MTIME, FIXED_MTIME))


if __name__ == "__main__":
    main()
