"""The module against what users would write instead, on the same inputs.

    dev/run python bench/run.py            the full run (about fifteen minutes)
    dev/run python bench/run.py --quick    small sizes, to check it works

Listings at scale are opt-in, since a fresh machine has neither: --listing
FILE takes one made outside the environment, which sees only the project
folder (find /usr /etc /var /opt -xdev > listing.txt there), and --contents
fetches the Debian archive's Contents indexes for sid main once into the
cache. --rows KEY,... runs only those datasets' rows (keys as in the
targets: real, directory-heavy, listing, contents shuffled, ...), without
the other sections.

Times are the best of several repetitions, with the cyclic garbage collector
off while timing (as timeit does), which only helps the pure-Python peers. A
ratio is the best peer's time over the module's (above 1: the module is
faster), against peers fed the same form of path (str, or bytes for the
systems whose names end in " b"), and counts only peers whose paths were
checked to be the same set as the module's. `clear` and dropping a trie are
shown as the range over the repetitions as well as the best.
pathtrie.unique_paths runs on the same rows, on every CPU the process may
use and with jobs=1, the paths already in a list of str and its result a
list: each row says its time against the walk-up set's and the module's,
and it counts in no ratio of the module's. Memory is
measured in a fresh interpreter per system and dataset, the paths fed one
line at a time (bench/memory_probe.py).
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

import platform

import _pathtrie

import datasets
from peers import (BYTES, FACES, PEERS, SYSTEMS, DictTrie, Module, ModuleBytes, PyGTrie, UniquePaths,
                   UniquePathsOneThread, WalkUpSet, WalkUpSetBytes)

BENCH = Path(__file__).resolve().parent
OPERATIONS = ("insert", "list", "iterate", "insert+list", "clear", "destroy")
MODULES = {Module.name: str, ModuleBytes.name: bytes}
NOT_PEERS = {*MODULES, *(face.name for face in FACES)}
RANGED = ("clear", "destroy")


@dataclass
class Config:
    repeat: int              # repetitions for datasets up to a million paths
    real_repeat: int         # the real listing takes milliseconds: best of many
    synthetic: int           # paths of the random source tree
    siblings: int
    scaling: tuple[int, ...]
    peers_up_to: int         # larger scaling points time the module and the walk-up set only
    pygtrie_up_to: int       # larger datasets leave pygtrie out: the slowest peer by far
    deep: int                # components of the one deep path
    chains: tuple[int, ...]  # depths of the chain, the last one the deepest
    colliding: tuple[int, ...]  # counts of names sharing one hash value
    colliding_repeat: int
    chart: Path


QUICK = Config(2, 10, 50_000, 50_000, (10_000, 30_000, 50_000, 100_000), 50_000, 50_000, 100_000,
               (1_000, 2_000, 4_000), (4_000, 8_000, 16_000), 1,
               BENCH.parent / "build" / "bench-data" / "scaling-quick.png")
FULL = Config(3, 20, 1_000_000, 1_000_000, (100_000, 300_000, 1_000_000, 3_000_000, 10_000_000),
              1_000_000, 300_000, 1_000_000, (2_500, 5_000, 10_000, 20_000), (4_000, 8_000, 16_000, 32_000), 2,
              BENCH / "results" / "scaling.png")
COLLIDING_BUDGET = 60.0
"""Seconds one colliding insert may take before the larger counts are skipped:
the time grows with the square of the count."""
COLLIDING_ONCE = 3.0
"""Seconds past which one run of a count is not repeated."""


@dataclass
class Outcome:
    """Times (seconds) per operation, for one system on one dataset."""
    best: dict[str, float] = field(default_factory=dict)
    samples: dict[str, list[float]] = field(default_factory=lambda: collections.defaultdict(list))
    nodes: int = 0
    same_paths: bool = True
    memory: dict[str, int] | None = None

    def keep(self, operation: str, seconds: float) -> None:
        self.best[operation] = min(seconds, self.best.get(operation, math.inf))
        self.samples[operation].append(seconds)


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


def as_str(paths) -> list[str]:
    return [path.decode() if isinstance(path, bytes) else path for path in paths]


def same_set(listing, reference: set[str]) -> bool:
    return len(listing) == len(reference) and reference.issuperset(as_str(listing))


def check_iteration(system, paths, reference: set[str]) -> bool:
    built = system.build(paths)
    walked = list(system.iterate(built))
    return same_set(walked, reference)


def measure(systems, forms: dict[type, list], repeat: int, full: bool) -> dict[str, Outcome]:
    """Every system on the same paths (in its own form), repetitions
    interleaved so that a slow spell of the machine hits all of them alike.
    The first system's paths are the reference the others are checked
    against. The systems fed bytes are timed at inserting and listing only:
    what they build is walked and released as the str ones are."""
    outcomes = {system.name: Outcome() for system in systems}
    reference: set[str] | None = None
    for rep in range(repeat):
        release = "clear" if rep % 2 == 0 else "destroy"
        for system in systems:
            outcome = outcomes[system.name]
            paths = forms[system.form]
            walks = full and system.form is str
            gc.collect()
            gc.disable()
            try:
                listing = one_repetition(system, paths, outcome, walks, release)
            finally:
                gc.enable()
            if rep == 0:
                if reference is None:
                    reference = set(listing)
                outcome.nodes = len(listing)
                outcome.same_paths = same_set(listing, reference)
                if walks:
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


def call_floor(calls: int, repeat: int, empty: str | bytes = "") -> float:
    """Seconds per bound call of the module doing no work: insert("")."""
    insert = _pathtrie.PathTrie().insert
    best = math.inf
    for _ in range(repeat):
        start = clock()
        for _ in range(calls):
            insert(empty)
        best = min(best, clock() - start)
    return best / calls


# --- printing ---------------------------------------------------------------

def best_peer(outcomes: dict[str, Outcome], operation: str, form: type = str) -> tuple[str, float] | None:
    times = [(outcome.best[operation], name) for name, outcome in outcomes.items()
             if name not in NOT_PEERS and SYSTEMS[name].form is form
             and outcome.same_paths and operation in outcome.best]
    if not times:
        return None
    seconds, name = min(times)
    return name, seconds


def module_of(form: type) -> str:
    return Module.name if form is str else ModuleBytes.name


def speedup(outcomes: dict[str, Outcome], operation: str, form: type = str) -> tuple[str, float] | None:
    peer = best_peer(outcomes, operation, form)
    module = outcomes.get(module_of(form))
    if peer is None or module is None or not module.same_paths or not module.best.get(operation):
        return None
    return peer[0], peer[1] / module.best[operation]


def bytes_over_str(outcomes: dict[str, Outcome], operation: str) -> float:
    """The module's time on bytes over its time on str (below 1: bytes is faster)."""
    on_bytes = outcomes.get(ModuleBytes.name)
    if on_bytes is None or operation not in on_bytes.best:
        return math.nan
    return on_bytes.best[operation] / outcomes[Module.name].best[operation]


def print_times(title: str, outcomes: dict[str, Outcome], paths: int, operations) -> None:
    names = list(outcomes)
    print(f"\n== {title}: {paths:,} paths, {outcomes[Module.name].nodes:,} stored prefixes")
    print(f"{'operation':<12}" + "".join(f"{name:>13}" for name in names)
          + f"{'ns/path':>9}   vs best str peer     bytes: vs best b peer  b/str")
    for operation in operations:
        row = f"{operation:<12}"
        for name in names:
            seconds = outcomes[name].best.get(operation)
            row += f"{seconds * 1e3:>10.1f} ms" if seconds is not None else f"{'-':>13}"
        row += f"{outcomes[Module.name].best[operation] / paths * 1e9:>9.0f}"
        for form in (str, bytes):
            ratio = speedup(outcomes, operation, form)
            cell = f"{ratio[1]:5.2f}x ({ratio[0]})" if ratio else (
                "no checked peer" if module_of(form) in outcomes and operation in
                outcomes[module_of(form)].best else "-")
            row += f"   {cell:<22}"
        ratio = bytes_over_str(outcomes, operation)
        row += f"{ratio:5.2f}" if not math.isnan(ratio) else f"{'-':>5}"
        print(row)
    for operation in RANGED:
        module = outcomes[Module.name].samples.get(operation)
        if module:
            print(f"   module {operation}: {min(module) * 1e3:.2f} to {max(module) * 1e3:.2f} ms "
                  f"over {len(module)} repetitions")
    for name, outcome in outcomes.items():
        if not outcome.same_paths:
            print(f"   !! {name} produced a different set of paths: left out of the ratios")
    print_faces(outcomes)


def face_ratio(outcomes: dict[str, Outcome], face: type, against: str) -> float:
    """The system's insert+list time over the face's (above 1: the face is faster)."""
    mine, other = outcomes.get(face.name), outcomes.get(against)
    if not mine or not other or not mine.same_paths or not other.same_paths:
        return math.nan
    return other.best["insert+list"] / mine.best["insert+list"]


def print_faces(outcomes: dict[str, Outcome]) -> None:
    """pathtrie.unique_paths against the walk-up set and the module, paths
    in a list of str and the result a list for all three."""
    if UniquePaths.name not in outcomes:
        return
    for face, threads in ((UniquePaths, f"all {pathtrie_cpus()} CPUs"), (UniquePathsOneThread, "jobs=1")):
        print(f"   unique_paths, {threads}: {face_ratio(outcomes, face, WalkUpSet.name):5.2f}x the walk-up set, "
              f"{face_ratio(outcomes, face, Module.name):5.2f}x the module (insert+list)")


def pathtrie_cpus() -> int:
    from pathtrie.cpus import usable_cpus
    return usable_cpus()


def memory_ratio(outcomes: dict[str, Outcome], peer: str) -> float:
    mine, other = outcomes[Module.name].memory, outcomes.get(peer)
    if not mine or other is None or not other.memory:
        return math.nan
    return mine["peak_delta"] / other.memory["peak_delta"]


def print_memory(outcomes: dict[str, Outcome]) -> None:
    measured = {name: o for name, o in outcomes.items() if o.memory}
    print(f"{'memory':<12}" + "".join(f"{name:>13}" for name in measured))
    for label, key in (("RSS after", "rss_delta"), ("RSS peak", "peak_delta")):
        print(f"{label:<12}" + "".join(f"{o.memory[key] / 2**20:>10.1f} MB" for o in measured.values()))
    print(f"{'peak B/node':<12}" + "".join(
        f"{o.memory['peak_delta'] / o.memory['nodes']:>13.1f}" for o in measured.values()))
    print(f"   module peak / dict trie peak: {memory_ratio(outcomes, DictTrie.name):.2f}, "
          f"/ walk-up set peak: {memory_ratio(outcomes, WalkUpSet.name):.2f}")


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
    forms: dict[type, list] = {str: dataset.paths}
    if any(system.form is bytes for system in systems):
        forms[bytes] = [path.encode() for path in dataset.paths]
    dataset.outcomes = measure(systems, forms, repeat, full)
    del forms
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
        if SYSTEMS[name].form is not str:
            return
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
        cleared_in = []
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
            cleared_in.append(cleared - inserted)
            for key, seconds in (("insert", inserted - start), ("clear", cleared - inserted),
                                 ("destroy", destroyed - cleared), ("total", destroyed - start)):
                best[key] = min(best[key], seconds)
        print(f"{system.name:<12}" + "".join(f"{key} {best[key] * 1e3:8.1f} ms   "
                                             for key in ("insert", "clear", "destroy", "total")))
        print(f"{'':<12}clear {min(cleared_in) * 1e3:.2f} to {max(cleared_in) * 1e3:.2f} ms "
              f"over {repeat} repetitions")
        results[system.name] = best["total"]
        if system is Module:
            results["clear range"] = (min(cleared_in), max(cleared_in))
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


def colliding_section(counts: tuple[int, ...], repeat: int, cache: Path, seed: int) -> dict[int, float]:
    """Names that share one value of the standard string hash, under one
    directory, against random names of the same length and alphabet: every
    insert of a colliding name scans all the names before it."""
    print("\n== names sharing one string hash value, under one directory (random names beside them)")
    print(f"{'names':>8}{'colliding':>14}{'ns/name':>10}{'random':>12}{'ns/name':>10}"
          f"{'colliding/random':>18}{'x previous count':>18}")
    sources = {kind: datasets.load(datasets.cached(cache, kind, counts[-1], seed))
               for kind in ("colliding", "random-names")}
    slowdown = {}
    previous = None
    for count in counts:
        best = {}
        for kind, names in sources.items():
            paths = names[:count]
            best[kind] = math.inf
            for _ in range(repeat):
                gc.collect()
                gc.disable()
                start = clock()
                trie = Module.build(paths)
                best[kind] = min(best[kind], clock() - start)
                gc.enable()
                assert len(trie.get_all_unique_paths()) == count + 1
                del trie
                if best[kind] > COLLIDING_ONCE:
                    break
        collided = best["colliding"]
        slowdown[count] = collided / best["random-names"]
        grown = f"{collided / previous:>18.2f}" if previous else f"{'':>18}"
        print(f"{count:>8,}{collided * 1e3:>11.1f} ms{collided / count * 1e9:>10.0f}"
              f"{best['random-names'] * 1e3:>9.1f} ms{best['random-names'] / count * 1e9:>10.0f}"
              f"{slowdown[count]:>18.1f}{grown}")
        previous = collided
        if collided * 4 > COLLIDING_BUDGET and count != counts[-1]:
            print(f"   (larger counts skipped: the next would take about {collided * 4:.0f} s)")
            break
    print("   (a doubling of the count that quadruples the time is a quadratic insert: one")
    print("   long chain in the map; random names stay flat)")
    return slowdown


def systems_for(count: int, config: Config) -> list:
    if count > config.peers_up_to:
        print(f"\n(above {config.peers_up_to:,} paths only the module, the dict trie and the walk-up sets "
              "are timed: the other pure-Python peers would take minutes per repetition)")
        return [Module, DictTrie, WalkUpSet, ModuleBytes, WalkUpSetBytes, *FACES]
    systems = [Module, *PEERS, *BYTES, *FACES]
    if count > config.pygtrie_up_to:
        systems.remove(PyGTrie)
        print(f"\n(pygtrie is left out above {config.pygtrie_up_to:,} paths: the slowest peer by far, "
              "it would take most of the run)")
    return systems


def scaling_section(config: Config, cache: Path, seed: int, known: dict[int, Dataset],
                    memory_jobs: list, call_seconds: float) -> list[Dataset]:
    print("\n== scaling: random source-tree paths, insert+list per path")
    points = []
    for count in config.scaling:
        if count in known:
            points.append(known[count])
            continue
        file = datasets.cached(cache, "synthetic", count, seed)
        systems = (systems_for(count, config) if count <= config.peers_up_to
                   else [Module, WalkUpSet, ModuleBytes, WalkUpSetBytes])
        dataset = Dataset(f"scaling {count:,}", file, datasets.load(file))
        # A run at ten million takes a minute or more: long enough to average
        # the machine's spells by itself.
        repeat = config.repeat if count <= 1_000_000 else 2 if count <= 3_000_000 else 1
        run_dataset(dataset, systems, repeat, False, call_seconds)
        if count > config.peers_up_to:
            print(f"   (above {config.peers_up_to:,} paths only the module and the walk-up set are "
                  "timed: the other pure-Python peers would take minutes per repetition)")
        dataset.paths = []
        memory_jobs.extend((dataset, system.name) for system in systems)
        points.append(dataset)
    return points


def print_scaling(points: list[Dataset]) -> None:
    print("\n== scaling summary: ns per path (insert+list), then peak bytes per stored prefix")
    names = [Module.name, *(peer.name for peer in PEERS), *(system.name for system in BYTES)]
    print(f"{'paths':>12}" + "".join(f"{name:>13}" for name in names))
    for point in points:
        row = f"{point.count:>12,}"
        for name in names:
            outcome = point.outcomes.get(name)
            row += (f"{outcome.best['insert+list'] / point.count * 1e9:>10.0f} ns" if outcome
                    else f"{'-':>13}")
        print(row)
    for point in points:
        row = f"{point.count:>12,}"
        for name in names:
            outcome = point.outcomes.get(name)
            row += (f"{outcome.memory['peak_delta'] / outcome.memory['nodes']:>11.0f} B"
                    if outcome and outcome.memory else f"{'-':>13}")
        print(row)


def draw_chart(points: list[Dataset], chart: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (time_axis, memory_axis) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name in (Module.name, *(peer.name for peer in PEERS)):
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

def print_targets(sets: dict[str, Dataset], largest: Dataset, deep: dict, chain_growth: dict[str, float],
                  slowdown: dict[int, float], call_seconds: float) -> None:
    print("\n== targets (module against the best peer for the same job, walk-up set included)")
    rows = []

    def ratio(outcomes, operation: str) -> float:
        found = speedup(outcomes, operation)
        return found[1] if found else math.nan

    def at_least(goal):
        return f">= {goal}", lambda v: v >= goal

    def at_most(goal):
        return f"<= {goal}", lambda v: v <= goal

    every = [*sets.items(), (f"{largest.count:,} random", largest)]
    for key, dataset in every:
        value = ratio(dataset.outcomes, "insert+list")
        if key == "siblings":
            rows.append((f"insert+list, {key} (bounded by the map's rehashing)", value, "figure", None))
        else:
            rows.append((f"insert+list, {key}", value, *at_least(1.3)))
    for key, dataset in every:
        rows.append((f"insert(bytes) / insert(str), {key}", bytes_over_str(dataset.outcomes, "insert"),
                     *at_most(1.1)))
    rows.extend(face_rows(every))
    for key, dataset in sets.items():
        goal = 1.3 if key.startswith("real") or key == "directory-heavy" else (
            1.6 if key == "contents shuffled" else 1.5)
        rows.append((f"listing / decode floor, {key}", dataset.listed_beside_floor / dataset.floor,
                     *at_most(goal)))
    for key, dataset in sets.items():
        rows.append((f"peak memory / dict trie, {key}", memory_ratio(dataset.outcomes, DictTrie.name),
                     *at_most(0.6)))
        rows.append((f"peak memory / walk-up set, {key}", memory_ratio(dataset.outcomes, WalkUpSet.name),
                     *at_most(0.75)))
    for key, dataset in sets.items():
        module, dict_trie = dataset.outcomes[Module.name], dataset.outcomes[DictTrie.name]
        if dict_trie.same_paths and "iterate" in module.best:
            rows.append((f"iterate vs dict-trie generator, {key}",
                         dict_trie.best["iterate"] / module.best["iterate"], *at_least(1.5)))
    rows.append(("deep path insert+clear+destroy (s)", deep[Module.name], "< 1", lambda v: v < 1))
    low, high = deep["clear range"]
    rows.append((f"deep path clear (ms), range {low * 1e3:.2f} to", high * 1e3, "figure", None))
    for key, dataset in sets.items():
        samples = dataset.outcomes[Module.name].samples.get("clear")
        if samples:
            rows.append((f"clear (ms), {key}, range {min(samples) * 1e3:.2f} to", max(samples) * 1e3,
                         "figure", None))
    for job, growth in chain_growth.items():
        rows.append((f"chain {job}: x floor, deepest / shallowest", growth, *at_most(1.5)))
    for count, value in slowdown.items():
        rows.append((f"colliding / random names, {count:,}", value, "figure", None))
    for label, value, goal, met in rows:
        verdict = "-" if met is None else "met" if met(value) else "NOT MET"
        print(f"{label:<58}{value:>8.2f}  {goal:<7} {verdict}")
    print_headroom(every, call_seconds)


def print_headroom(every: list[tuple[str, Dataset]], call_seconds: float, goal: float = 1.3) -> None:
    """How much insert the goal would leave: the best peer's insert+list over
    the goal, less the module's listing at its decode floor (no listing can
    make its strings for less), per path, beside what the insert takes and
    what an empty call of it costs (the lower of its two measurements)."""
    print(f"\n== what {goal}x on insert+list would leave the insert, with the listing at its decode floor")
    print(f"{'dataset':<24}{'peer ms':>10}{'budget ms':>11}{'floor ms':>10}"
          f"{'insert may':>12}{'insert takes':>14}{'empty call':>12}")
    for key, dataset in every:
        peer = speedup(dataset.outcomes, "insert+list")
        module = dataset.outcomes[Module.name].best
        if not peer or not dataset.floor:
            continue
        peer_seconds = module["insert+list"] * peer[1]
        budget = peer_seconds / goal
        per_path = (budget - dataset.floor) / dataset.count
        print(f"{key:<24}{peer_seconds * 1e3:>10.1f}{budget * 1e3:>11.1f}{dataset.floor * 1e3:>10.1f}"
              f"{per_path * 1e9:>9.0f} ns{module['insert'] / dataset.count * 1e9:>11.0f} ns"
              f"{call_seconds * 1e9:>9.0f} ns")


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def dataset_rows(args, config: Config) -> list[tuple[str, str, Path, int]]:
    """The rows of the run: key, label, file, repetitions."""
    roots = " ".join(datasets.REAL_ROOTS)
    real = datasets.gather_real(args.cache, args.seed)
    heavy = config.synthetic
    rows = [("real", f"real listing of {roots}, with directories, sorted", real["real"], config.real_repeat),
             ("real files", f"real listing of {roots}, files only, sorted", real["real-files"],
              config.real_repeat),
             ("real files shuffled", f"the same files, shuffled (seed {args.seed})",
              real["real-files-shuffled"], config.real_repeat),
             ("synthetic", "random source-tree paths",
              datasets.cached(args.cache, "synthetic", config.synthetic, args.seed), config.repeat),
             ("directory-heavy", "directory-heavy random tree, files in random order",
              datasets.cached(args.cache, "directory-heavy", heavy, args.seed), config.repeat),
             ("siblings", "siblings under one directory",
              datasets.cached(args.cache, "siblings", config.siblings, args.seed), config.repeat)]
    if args.listing:
        made = datasets.from_listing(args.listing, args.cache, args.seed)
        name = args.listing.name
        rows.append(("listing", f"{name}, sorted", made["listing"], config.real_repeat))
        if "listing-files" in made:
            rows.append(("listing files", f"{name}, files only (paths no other lies under), sorted",
                          made["listing-files"], config.real_repeat))
            rows.append(("listing files shuffled", f"{name}, those files shuffled (seed {args.seed})",
                          made["listing-shuffled"], config.real_repeat))
        else:
            print(f"({name} holds none of its paths' directories: no files-only row)")
            rows.append(("listing shuffled", f"{name}, shuffled (seed {args.seed})",
                          made["listing-shuffled"], config.real_repeat))
    if args.contents:
        made, missing = datasets.contents_listing(args.cache, args.seed)
        if missing:
            print(f"(Contents listing rows skipped: {missing})")
        else:
            # Nine million paths: one repetition takes a minute or more.
            rows.append(("contents", "Debian sid main Contents, every path, sorted", made["contents"], 2))
            rows.append(("contents shuffled", f"the same paths, shuffled (seed {args.seed})",
                          made["contents-shuffled"], 2))
    return rows


def face_rows(every: list[tuple[str, Dataset]]) -> list[tuple]:
    """unique_paths on all cores against the walk-up set: at least 3x on a
    million paths or more but siblings, which is a figure, as jobs=1 is."""
    rows = []
    for key, dataset in every:
        value = face_ratio(dataset.outcomes, UniquePaths, WalkUpSet.name)
        if key == "siblings" or dataset.count < 1_000_000:
            rows.append((f"unique_paths all cores / walk-up set, {key}", value, "figure", None))
        else:
            rows.append((f"unique_paths all cores / walk-up set, {key}", value, ">= 3", lambda v: v >= 3))
        rows.append((f"unique_paths jobs=1 / walk-up set, {key}",
                     face_ratio(dataset.outcomes, UniquePathsOneThread, WalkUpSet.name), "figure", None))
    return rows


def print_row_targets(sets: dict[str, Dataset]) -> None:
    """The targets that concern one dataset's rows alone."""
    print("\n== targets of these rows (module against the best peer for the same job)")
    for key, dataset in sets.items():
        found = speedup(dataset.outcomes, "insert+list")
        walk_up = dataset.outcomes.get(WalkUpSet.name)
        module = dataset.outcomes[Module.name]
        against_walk_up = (walk_up.best["insert+list"] / module.best["insert+list"]
                           if walk_up and walk_up.same_paths else math.nan)
        print(f"{key:<24} insert+list {found[1] if found else math.nan:5.2f}x ({found[0] if found else '-'}), "
              f"{against_walk_up:5.2f}x the walk-up set; "
              f"insert {module.best['insert'] / dataset.count * 1e9:5.0f} ns/path; "
              f"listing {dataset.listed_beside_floor / dataset.floor:4.2f}x its decode floor; memory "
              f"{memory_ratio(dataset.outcomes, DictTrie.name):4.2f}x the dict trie, "
              f"{memory_ratio(dataset.outcomes, WalkUpSet.name):4.2f}x the walk-up set")
    for label, value, goal, met in face_rows(list(sets.items())):
        verdict = "-" if met is None else "met" if met(value) else "NOT MET"
        print(f"{label:<58}{value:>8.2f}  {goal:<7} {verdict}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, under a minute")
    parser.add_argument("--seed", type=int, default=6)
    parser.add_argument("--cache", type=Path, default=BENCH.parent / "build" / "bench-data",
                        help="where generated datasets are kept between runs")
    parser.add_argument("--chart", type=Path, help="where the scaling chart goes")
    parser.add_argument("--memory-jobs", type=int, default=3,
                        help="memory probes run at once, after the timings")
    parser.add_argument("--note", default="", help="a line for the header, such as the commit measured")
    parser.add_argument("--listing", type=Path,
                        help="a listing made outside the environment, one path a line, for rows of its own")
    parser.add_argument("--contents", action="store_true",
                        help="rows for the Debian archive's Contents listing (fetched once, then cached)")
    parser.add_argument("--rows", type=lambda text: [key.strip() for key in text.split(",")],
                        help="only these datasets' rows (comma-separated keys), no other section")
    args = parser.parse_args(argv)
    config = QUICK if args.quick else FULL
    chart = args.chart or config.chart
    started = clock()
    print(f"_pathtrie benchmark ({'quick' if args.quick else 'full'} run), "
          f"Python {sys.version.split()[0]}, seed {args.seed}, load average {os.getloadavg()[0]:.2f}")
    print(f"machine: {machine()}")
    if args.note:
        print(args.note)

    calls = 200_000 if args.quick else 1_000_000
    floor = call_floor(calls, 5)
    print(f"\nfloor: one bound call, insert(\"\"): {floor * 1e9:.0f} ns, insert(b\"\"): "
          f"{call_floor(calls, 5, b'') * 1e9:.0f} ns (measured again at the end)")

    sets: dict[str, Dataset] = {}
    memory_jobs: list[tuple[Dataset, str]] = []
    rows = dataset_rows(args, config)
    if args.rows:
        unknown = set(args.rows) - {row[0] for row in rows}
        if unknown:
            parser.error(f"no rows named {', '.join(sorted(unknown))} in this run")
        rows = [row for row in rows if row[0] in args.rows]
    for key, label, file, repeat in rows:
        dataset = Dataset(label, file, datasets.load(file))
        systems = systems_for(dataset.count, config)
        run_dataset(dataset, systems, repeat, dataset.count <= config.peers_up_to, floor)
        memory_jobs.extend((dataset, system.name) for system in systems)
        dataset.paths = []
        sets[key] = dataset
    if args.rows:
        probe_memory(memory_jobs, args.memory_jobs)
        for dataset in sets.values():
            print(f"\n== memory, {dataset.label} (fed line by line)")
            print_memory(dataset.outcomes)
        print_row_targets(sets)
        print(f"\ntotal {clock() - started:.0f} s, load average {os.getloadavg()[0]:.2f}")
        return 0

    deep = deep_section(config.deep, 7)
    chain_growth = chain_section(config.chains, 5)
    slowdown = colliding_section(config.colliding, config.colliding_repeat, args.cache, args.seed)

    known = {config.synthetic: sets["synthetic"]}
    points = scaling_section(config, args.cache, args.seed, known, memory_jobs, floor)

    late_floor = call_floor(calls, 5)
    print(f"\nfloor: one bound call, insert(\"\"): {late_floor * 1e9:.0f} ns at the end, "
          f"{floor * 1e9:.0f} ns at the start")
    probe_memory(memory_jobs, args.memory_jobs)
    for key, dataset in sets.items():
        print(f"\n== memory, {dataset.label} (fed line by line)")
        print_memory(dataset.outcomes)
    print_scaling(points)
    draw_chart(points, chart)
    print_targets(sets, points[-1], deep, chain_growth, slowdown, min(floor, late_floor))
    print(f"\ntotal {clock() - started:.0f} s, load average {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
