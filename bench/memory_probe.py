"""Resident memory of one system's built structure, in a fresh interpreter.

    python bench/memory_probe.py SYSTEM DATASET_FILE

Prints one JSON object: the resident set growth while building (peak and
after), and the number of stored prefixes. A process of its own per system
keeps one system's freed memory from being reused by the next. The paths are
fed one line at a time, as from a pipe, so a structure that keeps the
caller's strings (the sets do) pays for them, and one that copies what it
needs does not.
"""

from __future__ import annotations

import gc
import json
import sys
from pathlib import Path

import datasets
from peers import SYSTEMS


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def reset_peak() -> None:
    # Writing 5 to clear_refs restarts VmHWM from the current resident size.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def main(system_name: str, dataset_file: str) -> None:
    system = SYSTEMS[system_name]
    paths = datasets.lines(Path(dataset_file), system.form)
    gc.collect()
    gc.disable()
    reset_peak()
    before = status_kib("VmRSS")
    built = system.build(paths)
    after = status_kib("VmRSS")
    peak = status_kib("VmHWM")
    nodes = len(system.listing(built))
    print(json.dumps({
        "rss_delta": (after - before) * 1024,
        "peak_delta": (peak - before) * 1024,
        "nodes": nodes,
    }))


if __name__ == "__main__":
    main(*sys.argv[1:])
