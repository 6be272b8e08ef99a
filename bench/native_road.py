"""The command's native road as whole processes, beside the road it
replaced and the walk-up script: time per path and peak resident memory.

Each timing is one fresh process reading a listing file on standard input
and writing its prefixes to a file, start-up included; the figure is the
best of a few runs, the commands taking turns. Every output is checked to
hold the walk-up script's lines. The road before is any earlier copy of the
command (its tools/ folder, e.g. from `git worktree add`), run with this
tree's _pathtrie.

    dev/run python bench/native_road.py [--before OLD/tools] [--runs 3] [--paths 1000000]
                                        [--listing FILE ...] [--only NAME,...]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import datasets  # noqa: E402
from main_job import WALK_UP, command, real_listing  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

# A small process starts each timed one and reports its time and peak: a
# child's peak counts whatever its parent held when it was forked, and this
# script holds the generated datasets.
LAUNCHER = """
import json, os, subprocess, sys, time
command, listing, output = json.loads(sys.argv[1])
with open(listing, "rb") as stdin, open(output, "wb") as stdout:
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=stdin, stdout=stdout)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
assert os.waitstatus_to_exitcode(status) == 0, command
print(json.dumps([elapsed, usage.ru_maxrss]))
"""


def timed(command: list[str], listing: Path, output: Path) -> tuple[float, int]:
    """Seconds and peak resident KiB of one run."""
    ran = subprocess.run([sys.executable, "-c", LAUNCHER, json.dumps([command, str(listing),
                                                                      str(output)])],
                         capture_output=True, text=True, check=True)
    seconds, kib = json.loads(ran.stdout)
    return seconds, kib


def line_set(path: Path) -> list[bytes]:
    return sorted(path.read_bytes().splitlines())


def compare(name: str, listing: Path, commands: dict[str, list[str]], runs: int,
            work: Path) -> None:
    best = {label: (float("inf"), 0) for label in commands}
    outputs = {label: work / f"road-out-{index}" for index, label in enumerate(commands)}
    for _ in range(runs):
        for label, command in commands.items():
            seconds, kib = timed(command, listing, outputs[label])
            if seconds < best[label][0]:
                best[label] = (seconds, kib)
    first, *others = commands
    expected = line_set(outputs[first])
    for label in others:
        if line_set(outputs[label]) != expected:
            raise SystemExit(f"{name}: {label} printed other lines than {first}")
    paths = sum(1 for _ in listing.open("rb"))
    print(f"{name}: {paths:,} paths, {len(expected):,} prefixes", flush=True)
    for label in commands:
        seconds, kib = best[label]
        print(f"  {label:<26} {seconds:7.3f} s {seconds / paths * 1e9:7.0f} ns/path  "
              f"{best[first][0] / seconds:5.2f}x {first}  peak {kib / 1024:7.1f} MiB", flush=True)
    for output in outputs.values():
        output.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", type=Path, help="tools/ folder of the command before")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paths", type=int, default=1_000_000)
    parser.add_argument("--cache", type=Path, default=ROOT / "build" / "bench-data")
    parser.add_argument("--only", help="comma-separated dataset names to run")
    parser.add_argument("--listing", type=Path, action="append", default=[],
                        help="a listing file of your own, e.g. find(1) run outside the "
                             "environment (repeatable)")
    args = parser.parse_args()
    work = args.cache
    work.mkdir(parents=True, exist_ok=True)
    peer = work / "walk_up.py"
    peer.write_text(WALK_UP)
    commands = {"walk-up script": [sys.executable, str(peer)]}
    if args.before:
        commands["before (Python road)"] = [sys.executable, str(args.before / "unique-paths")]
    commands["native road"] = [*map(str, command())]
    commands["native road --sorted"] = [*map(str, command()), "--sorted"]
    real = datasets.gather_real(work, seed=1)
    listings = {
        "real listing (find, sorted)": real_listing(work),
        "real files, shuffled": real["real-files-shuffled"],
        f"{args.paths:,} random paths": datasets.cached(work, "synthetic", args.paths, seed=1),
        f"{args.paths:,} directory-heavy": datasets.cached(work, "directory-heavy", args.paths,
                                                            seed=1),
        f"{args.paths:,} siblings": datasets.cached(work, "siblings", args.paths, seed=1),
    }
    for listing in args.listing:
        listings[f"{listing.name}"] = listing
    wanted = set(args.only.split(",")) if args.only else None
    for name, listing in listings.items():
        if wanted is None or any(word in name for word in wanted):
            compare(name, listing, commands, args.runs, work)


if __name__ == "__main__":
    main()
