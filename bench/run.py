"""The module against what users would write instead, on the same inputs.

    dev/run python bench/run.py            the full run (about twelve minutes)
    dev/run python bench/run.py --quick    small sizes, to check it works

Times are the best of several repetitions, with the cyclic garbage collector
off while timing (as timeit does), which only helps the pure-Python peers. A
ratio is the best peer's time over the module's (above 1: the module is
faster) and is printed only for peers whose paths were checked to be the
same set as the module's. Memory is measured in a fresh interpreter per
system and dataset (bench/memory_probe.py).
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import math
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import _pathtrie

import datasets
from peers import PEERS, SYSTEMS, DictTrie, Module, PrefixSet

BENCH = Path(__file__).resolve().parent
OPERATIONS = ("insert", "list", "iterate", "insert+list", "clear", "destroy")


@dataclass
class Config:
    repeat: int              # repetitions for datasets up to a million paths
    real_repeat: int         # the real listing takes milliseconds: best of many
    synthetic: int           # paths of the random source tree
    siblings: int
    scaling: tuple[int, ...]
    peers_up_to: int         # larger scaling points time the module and the set only
    deep: int                # components of the one deep path
    chains: tuple[int, ...]  # depths of the chain, the last one the deepest
    chart: Path


QUICK = Config(2, 10, 50_000, 50_000, (10_000, 30_000, 50_000, 100_000), 50_000, 100_000,
               (1_000, 2_000, 4_000), BENCH.parent / "build" / "bench-data" / "scaling-quick.png")
FULL = Config(4, 100, 1_000_000, 1_000_000, (100_000, 300_000, 1_000_000, 3_000_000, 10_000_000),
              3_000_000, 1_000_000, (2_500, 5_000, 10_000, 20_000), BENCH / "results" / "scaling.png")


@dataclass
class Outcome:
    """Best times (seconds) per operation, for one system on one dataset."""
    best: dict[str, float] = field(default_factory=dict)
    nodes: int = 0
    same_paths: bool = True
    memory: dict[str, int] | None = None

    def keep(self, operation: str, seconds: float) -> None:
        self.best[operation] = min(seconds, self.best.get(operation, math.inf))


def clock() -> float:
    return time.perf_counter()


def consume(iterator) -> None:
    collections.deque(iterator, maxlen=0)


def one_repetition(system, paths, outcome: Outcome, full: bool, release: str) -> list[str]:
    """Times the jobs on one fresh structure; returns the listing."""
    start = clock()
    built = system.build(paths)
    inserted = clock()
    listing = system.listing(built)
    listed = clock()
    outcome.keep("insert", inserted - start)
    outcome.keep("list", listed - inserted)
    outcome.keep("insert+list", listed - start)
    if full:
        start = clock()
        consume(system.iterate(built))
        outcome.keep("iterate", clock() - start)
        start = clock()
        if release == "clear":
            system.clear(built)
        else:
            del built
        outcome.keep(release, clock() - start)
    return listing


def same_set(listing: list[str], reference: set[str]) -> bool:
    return len(listing) == len(reference) and reference.issuperset(listing)


def check_iteration(system, paths, reference: set[str]) -> bool:
    built = system.build(paths)
    walked = list(system.iterate(built))
    return same_set(walked, reference)


def measure(systems, paths, repeat: int, full: bool) -> dict[str, Outcome]:
    """Every system on the same paths, repetitions interleaved so that a slow
    spell of the machine hits all of them alike."""
    outcomes = {system.name: Outcome() for system in systems}
    reference: set[str] | None = None
    for rep in range(repeat):
        release = "clear" if rep % 2 == 0 else "destroy"
        for system in systems:
            outcome = outcomes[system.name]
            gc.collect()
            gc.disable()
            try:
                listing = one_repetition(system, paths, outcome, full, release)
            finally:
                gc.enable()
            if rep == 0:
                if reference is None:
                    reference = set(listing)
                outcome.nodes = len(listing)
                outcome.same_paths = same_set(listing, reference)
                if full:
                    outcome.same_paths &= check_iteration(system, paths, reference)
            del listing
    return outcomes


def listing_and_floor(trie, repeat: int) -> tuple[float, float]:
    """Best seconds of the module's listing, and of making the same str
    objects from UTF-8 bytes and nothing else (the floor). The two are timed
    in turn, so that a slow spell of the machine hits both alike, and each
    keeps its list until the clock has stopped. Whichever runs second finds
    the memory the first one just freed, which on the real listing made
    the second a third faster, so they take turns at going first."""
    encoded = [path.encode() for path in trie.get_all_unique_paths()]
    jobs = {"listed": trie.get_all_unique_paths,
            "floor": lambda: list(map(bytes.decode, encoded))}
    best = dict.fromkeys(jobs, math.inf)
    for rep in range(repeat):
        order = list(jobs) if rep % 2 == 0 else list(reversed(jobs))
        gc.collect()
        gc.disable()
        try:
            for name in order:
                start = clock()
                made = jobs[name]()
                best[name] = min(best[name], clock() - start)
                del made
        finally:
            gc.enable()
    return best["listed"], best["floor"]


def call_floor(calls: int, repeat: int) -> float:
    """Seconds per bound call of the module doing no work: insert("")."""
    insert = _pathtrie.PathTrie().insert
    best = math.inf
    for _ in range(repeat):
        start = clock()
        for _ in range(calls):
            insert("")
        best = min(best, clock() - start)
    return best / calls


# --- printing ---------------------------------------------------------------

def best_peer(outcomes: dict[str, Outcome], operation: str) -> tuple[str, float] | None:
    times = [(outcome.best[operation], name) for name, outcome in outcomes.items()
             if name != Module.name and outcome.same_paths and operation in outcome.best]
    if not times:
        return None
    seconds, name = min(times)
    return name, seconds


def speedup(outcomes: dict[str, Outcome], operation: str) -> tuple[str, float] | None:
    peer = best_peer(outcomes, operation)
    mine = outcomes[Module.name].best.get(operation)
    if peer is None or not mine or not outcomes[Module.name].same_paths:
        return None
    return peer[0], peer[1] / mine


def print_times(title: str, outcomes: dict[str, Outcome], paths: int, operations) -> None:
    names = list(outcomes)
    print(f"\n== {title}: {paths:,} paths, {outcomes[Module.name].nodes:,} stored prefixes")
    print(f"{'operation':<12}" + "".join(f"{name:>13}" for name in names)
          + f"{'ns/path':>10}   vs best peer")
    for operation in operations:
        row = f"{operation:<12}"
        for name in names:
            seconds = outcomes[name].best.get(operation)
            row += f"{seconds * 1e3:>10.1f} ms" if seconds is not None else f"{'-':>13}"
        row += f"{outcomes[Module.name].best[operation] / paths * 1e9:>10.0f}"
        ratio = speedup(outcomes, operation)
        row += f"   {ratio[1]:5.2f}x ({ratio[0]})" if ratio else "   no checked peer"
        print(row)
    for name, outcome in outcomes.items():
        if not outcome.same_paths:
            print(f"   !! {name} produced a different set of paths: left out of the ratios")


def print_memory(outcomes: dict[str, Outcome]) -> None:
    print(f"{'memory':<12}" + "".join(f"{name:>13}" for name in outcomes))
    for label, key in (("RSS after", "rss_delta"), ("RSS peak", "peak_delta")):
        print(f"{label:<12}" + "".join(
            f"{o.memory[key] / 2**20:>10.1f} MB" if o.memory else f"{'-':>13}"
            for o in outcomes.values()))
    print(f"{'peak B/node':<12}" + "".join(
        f"{o.memory['peak_delta'] / o.memory['nodes']:>13.1f}" if o.memory else f"{'-':>13}"
        for o in outcomes.values()))
    mine, dict_trie = outcomes[Module.name].memory, outcomes.get(DictTrie.name)
    if mine and dict_trie and dict_trie.memory:
        print(f"   module peak / dict trie peak: {mine['peak_delta'] / dict_trie.memory['peak_delta']:.2f}")


# --- the sections ----------------------------------------------------------

@dataclass
class Dataset:
    label: str
    file: Path
    paths: list[str]
    outcomes: dict[str, Outcome] = field(default_factory=dict)
    floor: float = 0.0
    listed_beside_floor: float = 0.0
    count: int = 0

    def __post_init__(self) -> None:
        self.count = len(self.paths)


def run_dataset(dataset: Dataset, systems, repeat: int, full: bool, call_seconds: float) -> None:
    dataset.outcomes = measure(systems, dataset.paths, repeat, full)
    trie = Module.build(dataset.paths)
    dataset.listed_beside_floor, dataset.floor = listing_and_floor(trie, max(repeat, 5))
    del trie
    print_times(dataset.label, dataset.outcomes, len(dataset.paths),
                OPERATIONS if full else ("insert", "list", "insert+list"))
    print(f"   decode floor {dataset.floor * 1e3:.1f} ms, the listing timed beside it "
          f"{dataset.listed_beside_floor * 1e3:.1f} ms: "
          f"{dataset.listed_beside_floor / dataset.floor:.2f}x the floor; "
          f"call floor x paths {call_seconds * dataset.count * 1e3:.1f} ms")
    sys.stdout.flush()


def probe_memory(jobs: list[tuple[Dataset, str]], workers: int) -> None:
    """Memory probes last, a few at a time, once no timing is running."""
    def probe(job):
        dataset, name = job
        done = subprocess.run(
            [sys.executable, str(BENCH / "memory_probe.py"), name, str(dataset.file)],
            capture_output=True, text=True, check=True)
        dataset.outcomes[name].memory = json.loads(done.stdout)

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(probe, jobs))


def deep_section(components: int, repeat: int) -> dict[str, float]:
    """One path of many components: insert, clear, then destroy the empty trie."""
    path = datasets.deep_path(components)
    print(f"\n== one path of {components:,} components")
    results = {}
    for system in (Module, DictTrie):
        best = collections.defaultdict(lambda: math.inf)
        for _ in range(repeat):
            gc.collect()
            gc.disable()
            start = clock()
            built = system.build([path])
            inserted = clock()
            system.clear(built)
            cleared = clock()
            del built
            destroyed = clock()
            gc.enable()
            for key, seconds in (("insert", inserted - start), ("clear", cleared - inserted),
                                 ("destroy", destroyed - cleared), ("total", destroyed - start)):
                best[key] = min(best[key], seconds)
        print(f"{system.name:<12}" + "".join(f"{key} {best[key] * 1e3:8.1f} ms   "
                                             for key in ("insert", "clear", "destroy", "total")))
        results[system.name] = best["total"]
    print("   (the set and pygtrie are left out: a million prefixes of a 2 MB path, "
          "or a million-level Python recursion)")
    return results


def chain_floors(listing: list[str], repeat: int) -> tuple[float, float]:
    """What making the chain's strings costs by itself: kept in a list (the
    listing's floor), or each dropped at once (the iteration's floor)."""
    encoded = [path.encode() for path in listing]
    kept = dropped = math.inf
    for _ in range(repeat):
        start = clock()
        made = list(map(bytes.decode, encoded))
        kept = min(kept, clock() - start)
        del made
        start = clock()
        consume(map(bytes.decode, encoded))
        dropped = min(dropped, clock() - start)
    return kept, dropped


def best_time(job, built, repeat: int) -> float:
    best = math.inf
    for _ in range(repeat):
        gc.disable()
        start = clock()
        result = job(built)
        best = min(best, clock() - start)
        gc.enable()
        del result
    return best


def chain_section(depths: tuple[int, ...], repeat: int) -> dict[str, float]:
    """Listing and iteration of a chain of one-letter components. Linear in
    the bytes produced means the time over the floor (making the same strings
    from bytes) does not grow with the depth; ns per byte is shown too, but it
    also grows as the output outgrows each cache."""
    print("\n== a chain of one-letter components: ns per byte produced (x its floor)")
    print(f"{'depth':>8}{'MB out':>10}" + "".join(
        f"{name + ' ' + job:>24}" for name in (Module.name, DictTrie.name)
        for job in ("list", "iterate")))
    over_floor = {}
    for depth in depths:
        path = datasets.chain(depth)
        produced = depth * depth  # path k has 2k - 1 bytes
        row = f"{depth:>8}{produced / 1e6:>10.1f}"
        floors = dict(zip(("list", "iterate"), chain_floors(Module.listing(Module.build([path])), repeat)))
        for system in (Module, DictTrie):
            built = system.build([path])
            jobs = (("list", system.listing), ("iterate", lambda b, s=system: consume(s.iterate(b))))
            for job, run in jobs:
                seconds = best_time(run, built, repeat)
                over_floor[(system.name, job, depth)] = seconds / floors[job]
                row += f"{seconds * 1e9 / produced:>11.3f} ns ({seconds / floors[job]:4.1f}x)"
            del built
        print(row)
    growth = {}
    for job in ("list", "iterate"):
        deepest = over_floor[(Module.name, job, depths[-1])]
        shallowest = over_floor[(Module.name, job, depths[0])]
        growth[job] = deepest / shallowest
        print(f"   module {job}: time over floor at depth {depths[-1]:,} is {growth[job]:.2f}x "
              f"that at {depths[0]:,}")
    print("   (pygtrie is left out: its traversal recurses in Python, one level per component)")
    return growth


def scaling_section(config: Config, cache: Path, seed: int, known: dict[int, Dataset],
                    memory_jobs: list, call_seconds: float) -> list[Dataset]:
    print("\n== scaling: random source-tree paths, insert+list per path")
    points = []
    for count in config.scaling:
        if count in known:
            points.append(known[count])
            continue
        file = datasets.cached(cache, "synthetic", count, seed)
        systems = [Module, *PEERS] if count <= config.peers_up_to else [Module, PrefixSet]
        dataset = Dataset(f"scaling {count:,}", file, datasets.load(file))
        repeat = config.repeat if count <= 1_000_000 else 2
        run_dataset(dataset, systems, repeat, False, call_seconds)
        if count > config.peers_up_to:
            print(f"   (above {config.peers_up_to:,} paths only the module and the set are timed: "
                  "the other pure-Python peers would take minutes per repetition)")
        dataset.paths = []
        memory_jobs.extend((dataset, system.name) for system in systems)
        points.append(dataset)
    return points


def print_scaling(points: list[Dataset]) -> None:
    print("\n== scaling summary: ns per path (insert+list) and peak bytes per node")
    names = list(SYSTEMS)
    print(f"{'paths':>12}" + "".join(f"{name:>24}" for name in names))
    for point in points:
        count = point.count
        row = f"{count:>12,}"
        for name in names:
            outcome = point.outcomes.get(name)
            if outcome is None:
                row += f"{'-':>24}"
                continue
            per_path = outcome.best["insert+list"] / count * 1e9
            per_node = outcome.memory["peak_delta"] / outcome.memory["nodes"] if outcome.memory else math.nan
            row += f"{per_path:>12.0f} ns {per_node:>6.0f} B"
        print(row)


def draw_chart(points: list[Dataset], chart: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (time_axis, memory_axis) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name in SYSTEMS:
        counts, per_path, per_node = [], [], []
        for point in points:
            outcome = point.outcomes.get(name)
            if outcome is None:
                continue
            count = point.count
            counts.append(count)
            per_path.append(outcome.best["insert+list"] / count * 1e9)
            per_node.append(outcome.memory["peak_delta"] / outcome.memory["nodes"]
                            if outcome.memory else math.nan)
        # matplotlib hides labels that start with "_".
        label = "module (_pathtrie)" if name == Module.name else name
        style = {"linewidth": 2.5} if name == Module.name else {}
        time_axis.plot(counts, per_path, marker="o", label=label, **style)
        memory_axis.plot(counts, per_node, marker="o", label=label, **style)
    for axis, label in ((time_axis, "insert + list, ns per path"),
                        (memory_axis, "peak resident bytes per stored prefix")):
        axis.set_xscale("log")
        axis.set_xlabel("paths (random source-tree paths)")
        axis.set_ylabel(label)
        axis.set_ylim(bottom=0)
        axis.grid(True, which="both", alpha=0.3)
    time_axis.legend()
    figure.suptitle("_pathtrie and its peers against the number of paths")
    figure.tight_layout()
    chart.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(chart, dpi=110)
    print(f"\nchart: {chart}")


# --- targets -----------------------------------------------------------------

def print_targets(sets: dict[str, Dataset], deep: dict[str, float], chain_growth: dict[str, float]) -> None:
    print("\n== targets (module against the best peer for the same job)")
    rows = []

    def ratio(dataset: str, operation: str) -> float:
        found = speedup(sets[dataset].outcomes, operation)
        return found[1] if found else math.nan

    rows.append(("insert+list, real listing", ratio("real", "insert+list"), ">= 3", lambda v: v >= 3))
    rows.append(("insert+list, random paths", ratio("synthetic", "insert+list"), ">= 1.2", lambda v: v >= 1.2))
    for key, dataset in sets.items():
        outcomes = dataset.outcomes
        module, dict_trie = outcomes[Module.name], outcomes[DictTrie.name]
        if dict_trie.same_paths and "iterate" in module.best:
            rows.append((f"iterate vs dict-trie generator, {key}",
                         dict_trie.best["iterate"] / module.best["iterate"], ">= 1.5", lambda v: v >= 1.5))
        rows.append((f"listing / decode floor, {key}", dataset.listed_beside_floor / dataset.floor,
                     "<= 1.5", lambda v: v <= 1.5))
        if module.memory and dict_trie.memory:
            rows.append((f"peak memory / dict trie, {key}",
                         module.memory["peak_delta"] / dict_trie.memory["peak_delta"],
                         "<= 0.7", lambda v: v <= 0.7))
    rows.append(("deep path insert+clear+destroy (s)", deep[Module.name], "< 1", lambda v: v < 1))
    for job, growth in chain_growth.items():
        rows.append((f"chain {job}: x floor, deepest / shallowest", growth, "<= 1.5", lambda v: v <= 1.5))
    for label, value, goal, met in rows:
        print(f"{label:<48}{value:>8.2f}  {goal:<7} {'met' if met(value) else 'NOT MET'}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, under a minute")
    parser.add_argument("--seed", type=int, default=6)
    parser.add_argument("--cache", type=Path, default=BENCH.parent / "build" / "bench-data",
                        help="where generated datasets are kept between runs")
    parser.add_argument("--chart", type=Path, help="where the scaling chart goes")
    parser.add_argument("--memory-jobs", type=int, default=3,
                        help="memory probes run at once, after the timings")
    args = parser.parse_args(argv)
    config = QUICK if args.quick else FULL
    chart = args.chart or config.chart
    started = clock()
    print(f"_pathtrie benchmark ({'quick' if args.quick else 'full'} run), "
          f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, seed {args.seed}, "
          f"load average {os.getloadavg()[0]:.2f}")

    calls = 200_000 if args.quick else 1_000_000
    floor = call_floor(calls, 5)
    print(f"\nfloor: one bound call, insert(\"\"): {floor * 1e9:.0f} ns (measured again at the end)")

    sets: dict[str, Dataset] = {}
    memory_jobs: list[tuple[Dataset, str]] = []
    specs = [("real", "real listing of " + " ".join(datasets.REAL_ROOTS) + ", sorted", 0,
              config.real_repeat),
             ("synthetic", "random source-tree paths", config.synthetic, config.repeat),
             ("siblings", "siblings under one directory", config.siblings, config.repeat)]
    for key, label, count, repeat in specs:
        file = datasets.cached(args.cache, key, count, args.seed)
        dataset = Dataset(label, file, datasets.load(file))
        run_dataset(dataset, [Module, *PEERS], repeat, True, floor)
        memory_jobs.extend((dataset, system.name) for system in [Module, *PEERS])
        sets[key] = dataset

    deep = deep_section(config.deep, 3)
    chain_growth = chain_section(config.chains, 5)

    known = {config.synthetic: sets["synthetic"]}
    for dataset in sets.values():
        dataset.paths = []
    points = scaling_section(config, args.cache, args.seed, known, memory_jobs, floor)

    late_floor = call_floor(calls, 5)
    print(f"\nfloor: one bound call, insert(\"\"): {late_floor * 1e9:.0f} ns at the end, "
          f"{floor * 1e9:.0f} ns at the start")
    probe_memory(memory_jobs, args.memory_jobs)
    for key, dataset in sets.items():
        print(f"\n== memory, {dataset.label}")
        print_memory(dataset.outcomes)
    print_scaling(points)
    draw_chart(points, chart)
    print_targets(sets, deep, chain_growth)
    print(f"\ntotal {clock() - started:.0f} s, load average {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
