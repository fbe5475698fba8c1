#!/usr/bin/env python3
"""Fills a folder with COUNT items that look like a real download or photo
folder: about one in five is a folder, names mix camera files, documents,
versions, blanks and non-ASCII letters, sizes and times are spread out."""
import os
import random
import sys

STEMS = ["IMG_{date}_{n:06d}", "Quarterly report {year} (final {n})", "Résumé – copy {n}",
         "invoice-{year}-{n:05d}", "DSC{n:05d}", "notes {n}", "Übersicht_{n}",
         "backup_{date}_{n}", "track {n:03d} - Artist Name", "screenshot {date} at {n}",
         "node_modules_{n}", "ФОТО_{n}", "データ{n}"]
EXTENSIONS = [".jpg", ".pdf", ".docx", ".txt", ".mp3", ".png", ".zip", ".tar.gz", ""]


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(42)
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        year = rng.randint(2005, 2026)
        date = f"{year}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
        stem = rng.choice(STEMS).format(date=date, year=year, n=n)
        if rng.random() < 0.2:
            path = os.path.join(folder, stem)
            os.mkdir(path)
        else:
            path = os.path.join(folder, stem + rng.choice(EXTENSIONS))
            with open(path, "wb") as item:
                item.truncate(rng.randint(0, 50_000_000))
        moment = rng.randint(1_100_000_000, 1_790_000_000) + rng.random()
        os.utime(path, (moment, moment))


if __name__ == "__main__":
    main()
