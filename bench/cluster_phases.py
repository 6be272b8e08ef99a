"""The cluster mode's time split into its parts, beside one process.

    dev/run python bench/cluster_phases.py [--paths 1000000] [--workers 2,4,8] [--runs 2]
                                           [--kind directory-heavy|synthetic] [--trees 1]

On the directory-heavy random tree (datasets.directory_heavy) or the random
source-tree paths (datasets.synthetic_paths), kept in a file under build/
(the one bench/main_job.py uses); with --trees N, N such trees of --paths
each (seeds 1 to N), each under a top directory of its own and shuffled
together: the directory-heavy generator runs out of names for its second
level past about 1.4M paths. For each worker count, the whole command as a process
(a local cluster started and ended within it), then the same run in a fresh
interpreter with its parts timed: start (the local cluster and the check of
its workers, with the sample and the plan made meanwhile), first round
(cutting by key, the keys gathered), workers (until the first part is built
and fetched), writing (the rest of the parts fetched and written, while the
last shards still build) and closing (the cluster's end). Each line gives
the whole process against one process, as a ratio, and by how much it is
slower than one process and the start together.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import datasets  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

PHASES = """
import json, os, sys, time
from pathtrie.cli import parse_arguments
from pathtrie.cluster.job import run_on_cluster
from pathtrie.output import Output
phases = {}
started = time.perf_counter()
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_TRUNC | os.O_CREAT)
run_on_cluster(parse_arguments(["--workers", sys.argv[1], sys.argv[3]]), Output(fd), b"\\n", phases)
phases["total"] = time.perf_counter() - started
print(json.dumps({name: round(seconds, 2) for name, seconds in phases.items()}))
"""


def whole(listing: Path, output: Path, *args: str) -> float:
    with output.open("wb") as out:
        started = time.perf_counter()
        subprocess.run(["unique-paths", *args, str(listing)], stdout=out, check=True)
        return time.perf_counter() - started


def trees(folder: Path, kind: str, paths: int, count: int) -> Path:
    import random
    listing = folder / f"{kind}-{count}x{paths}.txt"
    if not listing.exists():
        lines: list[bytes] = []
        for seed in range(1, count + 1):
            top = b"t%d/" % seed
            lines += [b"/" + top + line[1:] if line.startswith(b"/") else top + line
                      for line in datasets.lines(datasets.cached(folder, kind, paths, seed), bytes)]
        random.Random(count).shuffle(lines)
        partial = listing.with_suffix(".partial")
        partial.write_bytes(b"".join(line + b"\n" for line in lines))
        partial.replace(listing)
    return listing


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--paths", type=int, default=1_000_000)
    parser.add_argument("--workers", default="2,4,8")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--kind", choices=("directory-heavy", "synthetic"),
                        default="directory-heavy")
    parser.add_argument("--trees", type=int, default=1)
    options = parser.parse_args()
    folder = ROOT / "build" / "bench-data"
    folder.mkdir(parents=True, exist_ok=True)
    if options.trees == 1:
        listing = datasets.cached(folder, options.kind, options.paths, 1)
    else:
        listing = trees(folder, options.kind, options.paths, options.trees)
    output = folder / "cluster-phases.out"
    for run in range(options.runs):
        alone = whole(listing, output)
        print(f"run {run}: one process {alone:.2f} s", flush=True)
        for workers in options.workers.split(","):
            total = whole(listing, output, "--workers", workers)
            split = subprocess.run([sys.executable, "-c", PHASES, workers, str(output),
                                    str(listing)], capture_output=True, text=True, check=True)
            parts = json.loads(split.stdout)
            print(f"run {run}: --workers {workers} {total:.2f} s ({alone / total:.2f}x one "
                  f"process; {total - alone - parts['start']:+.2f} s beyond it and the start), "
                  f"parts {parts}", flush=True)


if __name__ == "__main__":
    main()
