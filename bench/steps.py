"""Where a path's time goes in the core: per path of the native insert, and
per node of the listing walk, split by step, with cachegrind's instruction
and simulated cache-miss counts beside native time, and the floor the data
model leaves each step.

    dev/run python bench/steps.py [--core DIR --out FILE ...] [--listing FILE] [--contents]

--core takes the include directory of the core to measure (by default this
tree's src/core), so that a build of another version, unpacked under
build/, is measured by the same harness (bench/steps/steps.cpp), which
drives the trie through its public interface alone. Given more than once
(with an --out for each), the cores' native runs take turns on each
dataset, --turns times, best kept, so that before and after meet the same
spells of the machine. Every unsorted dataset of the benchmark is
measured; --listing and --contents add the shuffled listings at scale, as
bench/run.py does. Cachegrind runs on the first --sample paths of a larger
dataset (its simulated caches are this machine's, as valgrind reads them).

The steps come from phases that each add one step to the one before (see
the harness): finding the directory is the phase "find"; adding the leaf is
"leaf" less "find"; creating the directories a path brings is "full" less
"leaf" (per directory made, too); growing the index is the inserts slower
than the harness's threshold in "full", less those in "leaf", where no
directory is new and so no index grows but the maps rehash alike. Counts
show what misses a step takes; overlapping them shows in time alone.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import datasets

BENCH = Path(__file__).resolve().parent
PROJECT = BENCH.parent
BUILD = PROJECT / "build" / "steps"
PHASES = ("directories", "leaf", "full", "lookup", "find", "list", "slow-full", "slow-leaf")
EVENTS = ("Ir", "D1mr", "D1mw", "DLmr", "DLmw")
# The cost the standard map keeps in its header and first bucket array,
# in bytes, and the index slot each directory needs, at most three quarters full.
INDEX_SLOT = 8
# Fewer directories than this say nothing per directory: the one of the
# siblings holds a single huge map.
MANY_DIRECTORIES = 1000


@dataclass
class Measured:
    key: str
    label: str
    file: Path
    sample: Path
    native: dict[str, float] = field(default_factory=dict)          # on the whole dataset
    native_sample: dict[str, float] = field(default_factory=dict)   # on the sample cachegrind sees
    counts: dict[str, dict[str, int]] = field(default_factory=dict)  # phase -> event -> count


def build_harness(core: Path) -> Path:
    """The harness built against core's headers, one binary per core."""
    tag = hashlib.sha256(str(core.resolve()).encode()).hexdigest()[:10]
    binary = BUILD / f"steps-{tag}"
    BUILD.mkdir(parents=True, exist_ok=True)
    subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-O3", "-g", "-DNDEBUG", "-Wall", "-Wextra",
                    "-Wpedantic", f"-I{core}", str(BENCH / "steps" / "steps.cpp"), "-o", str(binary)],
                   check=True)
    return binary


def key_values(text: str) -> dict[str, float]:
    found = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        try:
            found[name] = float(value)
        except ValueError:
            pass
    return found


def native(binary: Path, file: Path, rounds: int, slow_out: Path) -> dict[str, float]:
    timed = subprocess.run([str(binary), "time", str(file), str(rounds)], capture_output=True, text=True,
                           check=True)
    slow = subprocess.run([str(binary), "slow", str(file), str(slow_out)], capture_output=True, text=True,
                          check=True)
    return key_values(timed.stdout) | key_values(slow.stdout)


def cachegrind(binary: Path, sample: Path, phase: str, slow_file: Path) -> tuple[dict[str, int], list[str]]:
    out = BUILD / f"cg-{binary.name}-{sample.stem}-{phase}.out"
    command = ["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--instr-at-start=no",
               f"--cachegrind-out-file={out}", str(binary), "count", str(sample), phase, str(slow_file)]
    subprocess.run(command, capture_output=True, text=True, check=True)
    events: list[str] = []
    summary: list[int] = []
    described = []
    for line in out.read_text().splitlines():
        if line.startswith("events:"):
            events = line.split()[1:]
        elif line.startswith("summary:"):
            summary = [int(value) for value in line.split()[1:]]
        elif line.startswith("desc:"):
            described.append(line[5:].strip())
    out.unlink()
    return dict(zip(events, summary)), described


def unsorted_datasets(args) -> list[tuple[str, str, Path]]:
    cache = args.cache
    count = args.count
    found = [("directory-heavy", "directory-heavy random tree",
              datasets.cached(cache, "directory-heavy", count, args.seed)),
             ("synthetic", "random source-tree paths", datasets.cached(cache, "synthetic", count, args.seed)),
             ("siblings", "siblings under one directory", datasets.cached(cache, "siblings", count, args.seed)),
             ("real files shuffled", "the environment's real listing, files, shuffled",
              datasets.gather_real(cache, args.seed)["real-files-shuffled"])]
    if args.listing:
        made = datasets.from_listing(args.listing, cache, args.seed)
        what = "files, shuffled" if "listing-files" in made else "shuffled"
        found.append(("listing shuffled", f"{args.listing.name}, {what}", made["listing-shuffled"]))
    if args.contents:
        made, missing = datasets.contents_listing(cache, args.seed)
        if missing:
            print(f"(Contents listing skipped: {missing})")
        else:
            found.append(("contents shuffled", "Debian sid main Contents, shuffled", made["contents-shuffled"]))
    return found


def sample_of(file: Path, paths: int) -> Path:
    """The first paths lines of file (a shuffled dataset's first lines are a
    random sample of it), or file itself when it is no longer."""
    with open(file, "rb") as source:
        head = [line for _, line in zip(range(paths + 1), source)]
    if len(head) <= paths:
        return file
    sample = BUILD / f"{file.stem}-first-{paths}.txt"
    if not sample.exists():
        sample.write_bytes(b"".join(head[:paths]))
    return sample


# --- the steps from the phases ----------------------------------------------

STEPS = ("finding the directory", "adding the leaf", "creating directories", "  of which growing the index",
         "the whole insert", "(finding dir and leaf, nothing new)", "listing walk, per node")


def step_values(phase: dict[str, float], paths: float, nodes: float) -> dict[str, float]:
    """Each step's amount per path (per node for the walk), from the phases'
    totals (seconds, or one event's count)."""
    return {
        "finding the directory": phase["find"] / paths,
        "adding the leaf": (phase["leaf"] - phase["find"]) / paths,
        "creating directories": (phase["full"] - phase["leaf"]) / paths,
        "  of which growing the index": (phase["slow-full"] - phase["slow-leaf"]) / paths,
        "the whole insert": phase["full"] / paths,
        "(finding dir and leaf, nothing new)": phase["lookup"] / paths,
        "listing walk, per node": phase["list"] / nodes,
    }


def seconds_by_phase(figures: dict[str, float]) -> dict[str, float]:
    phases = {name: figures[f"seconds_{name}"] for name in ("directories", "leaf", "full", "lookup", "find", "list")}
    phases["slow-full"] = figures["slow_seconds_full"]
    phases["slow-leaf"] = figures["slow_seconds_leaf"]
    return phases


def events_by_phase(counts: dict[str, dict[str, int]], events: tuple[str, ...]) -> dict[str, float]:
    return {phase: float(sum(counts[phase].get(event, 0) for event in events)) for phase in PHASES}


def floors(walls: dict[str, float], figures: dict[str, float]) -> dict[str, tuple[float, str]]:
    """What the data model leaves each step: the misses it must take per
    path (per node for the walk) where the tree is far larger than the last
    cache, and what they cost taken one after the other, or overlapped
    eight at a time (as misses of paths that follow each other may be)."""
    alone = walls["dependent_miss_ns"]
    together = walls["overlapped_miss_ns_8"]
    made = figures["directories"] / figures["paths"]
    per_node_directories = figures["directories_with_subdirectories"] / figures["nodes"]

    def cost(misses: float, why: str) -> tuple[float, str]:
        return misses, f"{misses * alone:.0f} / {misses * together:.0f} ns: {why}"

    return {
        "finding the directory": cost(2, "the index's slot, then the directory's own bytes to check it"),
        "adding the leaf": cost(2, "the map's bucket array, then a node of the bucket's chain"),
        "creating directories": cost(made, "each new directory's index slot; its entry goes into a map "
                                           "just made, or into the one found"),
        "  of which growing the index": cost(made, "about one slot moved per directory"),
        "the whole insert": cost(4 + 2 * made, "the four steps"),
        "(finding dir and leaf, nothing new)": cost(4, "the directory (2), bucket and node (2)"),
        "listing walk, per node": cost(1 + per_node_directories, "each node, and a directory's map header"),
    }


def report(measured: list[Measured], walls: dict[str, float], caches: list[str], note: str) -> str:
    out = []
    write = out.append
    write("Where a path's time goes in the core: native insert and listing walk, per step")
    if note:
        write(note)
    write(f"cachegrind's simulated caches: {'; '.join(' '.join(cache.split()) for cache in caches)}; they start "
          "empty at each phase (what comes before runs uninstrumented), so on a tree smaller than the LL "
          "cache its LL misses are first touches")
    write(f"walls of this machine: a dependent miss {walls['dependent_miss_ns']:.0f} ns on huge pages "
          f"({walls['dependent_miss_ns_small_pages']:.0f} ns on 4 KiB pages), "
          f"{walls['overlapped_miss_ns_8']:.0f} ns a miss with 8 overlapped")
    write(f"the standard map: {walls['map_object_bytes']:.0f} bytes of object, "
          f"{walls['map_after_1_buckets']:.0f} buckets ({walls['map_after_1_buckets'] * 8:.0f} bytes) from the "
          f"first entry on, {walls['map_after_2_bytes'] - walls['map_after_1_bytes']:.0f} bytes a further "
          "entry of a 16-byte key and a pointer")
    least_directory = walls["map_object_bytes"] + walls["map_after_1_buckets"] * 8
    for item in measured:
        figures = item.native
        paths, nodes = figures["paths"], figures["nodes"]
        sample = item.native_sample
        write("")
        write(f"== {item.label}: {paths:,.0f} paths, {nodes:,.0f} nodes, {figures['directories']:,.0f} "
              f"directories ({figures['directories_with_subdirectories']:,.0f} with one below)")
        if item.sample != item.file:
            write(f"   cachegrind on the first {sample['paths']:,.0f} paths ({sample['nodes']:,.0f} nodes); "
                  "ns on the sample beside the whole")
        seconds = step_values(seconds_by_phase(figures), paths, nodes)
        sample_seconds = step_values(seconds_by_phase(sample), sample["paths"], sample["nodes"])
        counted = {name: step_values(events_by_phase(item.counts, events), sample["paths"], sample["nodes"])
                   for name, events in (("Ir", ("Ir",)), ("D1", ("D1mr", "D1mw")), ("LL", ("DLmr", "DLmw")))}
        floor = floors(walls, sample)
        write(f"{'step':<38}{'ns whole':>9}{'ns sample':>10}{'Ir':>8}{'D1 miss':>9}{'LL miss':>9}"
              f"{'floor LL':>10}   floor ns alone / overlapped: what it is")
        for step in STEPS:
            write(f"{step:<38}{seconds[step] * 1e9:>9.0f}{sample_seconds[step] * 1e9:>10.0f}"
                  f"{counted['Ir'][step]:>8.0f}{counted['D1'][step]:>9.2f}{counted['LL'][step]:>9.2f}"
                  f"{floor[step][0]:>10.2f}   {floor[step][1]}")
        made = figures["directories"]
        if made >= MANY_DIRECTORIES:
            full, leaf = item.counts["full"], item.counts["leaf"]
            new_misses = full["DLmr"] + full["DLmw"] - leaf["DLmr"] - leaf["DLmw"]
            write(f"   creating a directory, per directory made: "
                  f"{(figures['seconds_full'] - figures['seconds_leaf']) / made * 1e9:.0f} ns, "
                  f"{new_misses / sample['directories']:.2f} LL misses (floor 1); the tree of directories "
                  f"alone takes {figures['seconds_directories'] / made * 1e9:.0f} ns a directory")
        write(f"   slow inserts (over 20 us): {figures['slow_full']:.0f} in the full build "
              f"({figures['slow_seconds_full'] * 1e3:.1f} ms), {figures['slow_leaf']:.0f} adding the leaves "
              f"({figures['slow_seconds_leaf'] * 1e3:.1f} ms)")
        leaves = nodes - made
        placeholders = figures["placeholders"]
        if figures["resident_full"] and leaves != placeholders and made >= MANY_DIRECTORIES:
            per_leaf = (figures["resident_full"] - figures["resident_directories"]) / (leaves - placeholders)
            per_directory = (figures["resident_directories"] - placeholders * per_leaf) / made
            write(f"   resident bytes: {figures['resident_full'] / nodes:.0f} a node; a leaf {per_leaf:.0f}, "
                  f"a directory {per_directory:.0f} ({per_directory - per_leaf:.0f} beyond a leaf's, index included; "
                  f"the floor beyond a leaf's: the map and its first buckets, {least_directory:.0f}, "
                  f"and a slot of {INDEX_SLOT} at most three quarters full)")
    return "\n".join(out) + "\n"


def comparison(cores: list[Path], measured: list[list[Measured]]) -> str:
    """The whole insert and the walk of each core against the first's, in
    native ns (the turns' best) and in LL misses."""
    out = [f"\n== each core against the first ({cores[0]}): the whole insert per path and the walk per node"]
    for index in range(1, len(cores)):
        out.append(f"{cores[index]}:")
        out.append(f"{'dataset':<24}{'insert ns':>19}{'x faster':>10}{'LL miss':>16}"
                   f"{'walk ns':>16}{'x faster':>10}{'LL miss':>18}")
        for first, other in zip(measured[0], measured[index]):
            def per(item: Measured, phase: str, per_what: str) -> tuple[float, float]:
                figures = item.native
                sample = item.native_sample
                counted = item.counts[phase]
                return (figures[f"seconds_{phase}"] / figures[per_what] * 1e9,
                        (counted.get("DLmr", 0) + counted.get("DLmw", 0)) / sample[per_what])
            before_insert, before_ll = per(first, "full", "paths")
            after_insert, after_ll = per(other, "full", "paths")
            before_walk, before_walk_ll = per(first, "list", "nodes")
            after_walk, after_walk_ll = per(other, "list", "nodes")
            out.append(f"{first.key:<24}{before_insert:>9.0f} -> {after_insert:>6.0f}"
                       f"{before_insert / after_insert:>10.2f}{before_ll:>7.2f} -> {after_ll:>5.2f}"
                       f"{before_walk:>7.0f} -> {after_walk:>5.0f}{before_walk / after_walk:>10.2f}"
                       f"{before_walk_ll:>9.2f} -> {after_walk_ll:>5.2f}")
    return "\n".join(out) + "\n"


def machine_walls(binary: Path) -> dict[str, float]:
    text = subprocess.run([str(binary), "walls"], capture_output=True, text=True, check=True).stdout
    walls = key_values(text)
    for line in text.splitlines():
        if line.startswith("map_after_"):
            name, _, rest = line.partition(" ")
            values = rest.split()
            walls[f"{name}_buckets"], walls[f"{name}_bytes"] = float(values[1]), float(values[3])
    return walls


def keep_best(kept: dict[str, float], figures: dict[str, float]) -> dict[str, float]:
    """The lower of two runs' times, phase by phase; the rest as last found."""
    if not kept:
        return figures
    return {name: min(value, kept[name]) if name.startswith(("seconds_", "slow_seconds_")) else value
            for name, value in figures.items()}


def native_interleaved(binaries: list[Path], items: list[Measured], rounds: int, turns: int) -> None:
    """Each core's harness on the same dataset in turn, turns times, so that
    a slow spell of the machine hits them alike; the best is kept. The
    sample's slow inserts, which the cachegrind runs replay, are those of
    the last turn."""
    for turn in range(turns):
        for binary, item in zip(binaries, items):
            slow_file = BUILD / f"slow-{binary.name}-{item.sample.stem}.txt"
            item.native_sample = keep_best(item.native_sample, native(binary, item.sample, rounds, slow_file))
            if item.sample != item.file:
                whole = native(binary, item.file, max(1, rounds - 1), BUILD / f"slow-{binary.name}-whole.txt")
                item.native = keep_best(item.native, whole)
            else:
                item.native = item.native_sample


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core", type=Path, action="append",
                        help="the core's include directory (this tree's src/core by default); given more "
                             "than once, the cores are timed in turn on each dataset")
    parser.add_argument("--out", type=Path, action="append", default=[],
                        help="where each core's table goes, in --core's order (also printed)")
    parser.add_argument("--note", action="append", default=[],
                        help="a line for each core's header, such as the commit measured")
    parser.add_argument("--listing", type=Path, help="a listing made outside the environment (as bench/run.py)")
    parser.add_argument("--contents", action="store_true", help="the Debian archive's Contents listing too")
    parser.add_argument("--count", type=int, default=1_000_000, help="paths of each generated dataset")
    parser.add_argument("--sample", type=int, default=1_000_000, help="paths cachegrind runs on, at most")
    parser.add_argument("--rounds", type=int, default=3, help="native rounds in one run, best kept")
    parser.add_argument("--turns", type=int, default=2, help="native runs of each core in turn, best kept")
    parser.add_argument("--jobs", type=int, default=6, help="cachegrind runs at once")
    parser.add_argument("--seed", type=int, default=6)
    parser.add_argument("--cache", type=Path, default=PROJECT / "build" / "bench-data")
    args = parser.parse_args(argv)
    cores = args.core or [PROJECT / "src" / "core"]
    started = time.perf_counter()
    binaries = [build_harness(core) for core in cores]
    walls = machine_walls(binaries[0])
    measured: list[list[Measured]] = [[] for _ in binaries]
    for key, label, file in unsorted_datasets(args):
        sample = sample_of(file, args.sample)
        items = [Measured(key, label, file, sample) for _ in binaries]
        print(f"{key}: native", flush=True)
        native_interleaved(binaries, items, args.rounds, args.turns)
        for kept, item in zip(measured, items):
            kept.append(item)
    caches: list[str] = []
    jobs = [(binary, item, phase) for binary, items in zip(binaries, measured) for item in items
            for phase in PHASES]

    def count(job):
        binary, item, phase = job
        slow_file = BUILD / f"slow-{binary.name}-{item.sample.stem}.txt"
        counted, described = cachegrind(binary, item.sample, phase, slow_file)
        item.counts[phase] = counted
        return described

    print(f"cachegrind: {len(jobs)} runs, {args.jobs} at once", flush=True)
    with ThreadPoolExecutor(args.jobs) as pool:
        for described in pool.map(count, jobs):
            caches = caches or described
    rerun = f"rerun: dev/run python bench/steps.py {' '.join(sys.argv[1:])}"
    for index, (core, items) in enumerate(zip(cores, measured)):
        note = args.note[index] if index < len(args.note) else f"the core of {core}"
        if len(cores) > 1:
            note += f" (timed in turn with {', '.join(str(other) for other in cores if other != core)})"
        text = report(items, walls, caches, note)
        if len(cores) > 1:
            text += comparison(cores, measured)
        text += f"\n(total {time.perf_counter() - started:.0f} s; {rerun})\n"
        print(text)
        if index < len(args.out):
            args.out[index].write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
