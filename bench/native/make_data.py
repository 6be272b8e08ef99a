"""Writes the native harness's inputs into build/native-data/ (newline-separated).

    dev/run python bench/native/make_data.py [--big]

real: the environment's listing as bench/datasets.py gathers it (directories
and files, sorted); real-files: its files only, sorted; real-files-shuffled:
those in a seeded random order; random-1m: a million synthetic source-tree
paths in random order; siblings-1m: a million names under one directory;
directory-heavy-1m: a million files of a tree a quarter of whose nodes are
directories, in random order; with --big also random-10m. Where the Debian
archive's Contents indexes for sid main (Contents-amd64.gz, Contents-all.gz)
have been put in build/, also contents (their paths, package column
stripped, each once, sorted) and contents-shuffled.
"""

from __future__ import annotations

import gzip
import random
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import datasets  # noqa: E402

BUILD = HERE.parent.parent / "build"
OUT = BUILD / "native-data"
CONTENTS = ("Contents-amd64.gz", "Contents-all.gz")
SEED = 20240917


def write(name: str, paths: list[str]) -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / f"{name}.txt").write_bytes("\n".join(paths).encode("utf-8", "surrogateescape") + b"\n")
    print(f"{name}: {len(paths)} paths")


def contents_paths() -> list[str]:
    """The paths of the Contents indexes in build/, or none if one is missing.
    A line is a path, blanks, then the packages holding it."""
    if not all((BUILD / name).exists() for name in CONTENTS):
        return []
    paths: set[bytes] = set()
    for name in CONTENTS:
        with gzip.open(BUILD / name) as lines:
            for line in lines:
                path = line.rstrip().rsplit(None, 1)[0]
                paths.add(path)
    return sorted(path.decode("utf-8", "surrogateescape") for path in paths)


def write_contents() -> None:
    paths = contents_paths()
    if not paths:
        print("contents: skipped, no Contents indexes in build/")
        return
    write("contents", paths)
    random.Random(SEED).shuffle(paths)
    write("contents-shuffled", paths)


def main() -> None:
    real, files = datasets.real_listing()
    write("real", real)
    write("real-files", files)
    shuffled = files[:]
    random.Random(SEED).shuffle(shuffled)
    write("real-files-shuffled", shuffled)
    write("random-1m", datasets.synthetic_paths(1_000_000, SEED))
    write("siblings-1m", datasets.siblings(1_000_000, SEED))
    write("directory-heavy-1m", datasets.directory_heavy(1_000_000, SEED))
    write_contents()
    if "--big" in sys.argv:
        write("random-10m", datasets.synthetic_paths(10_000_000, SEED))


if __name__ == "__main__":
    main()
