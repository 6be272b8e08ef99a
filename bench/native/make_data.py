"""Writes the native harness's inputs into build/native-data/ (newline-separated).

    dev/run python bench/native/make_data.py [--big]

real: the environment's listing as bench/datasets.py gathers it (directories
and files, sorted); real-files: its files only, sorted; real-files-shuffled:
those in a seeded random order; random-1m: a million synthetic source-tree
paths in random order; siblings-1m: a million names under one directory;
with --big also random-10m.
"""

from __future__ import annotations

import random
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import datasets  # noqa: E402

OUT = HERE.parent.parent / "build" / "native-data"
SEED = 20240917


def write(name: str, paths: list[str]) -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / f"{name}.txt").write_bytes("\n".join(paths).encode() + b"\n")
    print(f"{name}: {len(paths)} paths")


def main() -> None:
    real, files = datasets.real_listing()
    write("real", real)
    write("real-files", files)
    shuffled = files[:]
    random.Random(SEED).shuffle(shuffled)
    write("real-files-shuffled", shuffled)
    write("random-1m", datasets.synthetic_paths(1_000_000, SEED))
    write("siblings-1m", datasets.siblings(1_000_000, SEED))
    if "--big" in sys.argv:
        write("random-10m", datasets.synthetic_paths(10_000_000, SEED))


if __name__ == "__main__":
    main()
