"""The module's insert + list against the walk-up set, through Python, on the
files bench/native/make_data.py writes; beside the native harness, it shows
what the interpreter adds.

    dev/run python bench/native/vs_walkup.py [NAME ...]
    PATHTRIE_MODULE_DIR=build/before dev/run python bench/native/vs_walkup.py

Best of several rounds each, the two taking turns, the garbage collector off.
A ratio above 1: the module is faster.
"""

from __future__ import annotations

import gc
import os
import sys
import time
from pathlib import Path

# Another build of the module to time instead, e.g. one copied aside before a change.
if os.environ.get("PATHTRIE_MODULE_DIR"):
    sys.path.insert(0, os.environ["PATHTRIE_MODULE_DIR"])
import _pathtrie  # noqa: E402

# The walk-up set exactly as the benchmark's peers have it.
sys.path.insert(1, str(Path(__file__).resolve().parents[1]))
from peers import prefix_set_up  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "build" / "native-data"
NAMES = ("real", "real-files", "real-files-shuffled", "random-1m", "siblings-1m", "random-10m")


def walkup_job(paths):
    return prefix_set_up(paths)


def module_job(paths):
    trie = _pathtrie.PathTrie()
    insert = trie.insert
    for p in paths:
        insert(p)
    return trie.get_all_unique_paths()


def best(job, paths, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = job(paths)
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def main(names):
    gc.disable()
    for name in names or NAMES:
        file = DATA / f"{name}.txt"
        if not file.exists():
            continue
        paths = file.read_bytes().decode().splitlines()
        if set(walkup_job(paths)) != set(module_job(paths)):
            print(f"{name}: the two give different sets; left out")
            continue
        rounds = 2 if len(paths) > 2_000_000 else 5 if len(paths) > 100_000 else 30
        mod = up = float("inf")
        for _ in range(rounds):
            mod = min(mod, best(module_job, paths, 1))
            up = min(up, best(walkup_job, paths, 1))
        print(f"{name:22} {len(paths):9} paths  module {mod * 1e9 / len(paths):7.1f} ns/path"
              f"  walk-up set {up * 1e9 / len(paths):7.1f} ns/path  ratio {up / mod:5.2f}x")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
