"""The main job as a user runs it: unique-paths as a whole process.

Each timing is one fresh process reading a listing file on standard input
and writing its prefixes to a file, start-up and imports included; each
figure is the best of a few runs, the commands taking turns, with the peak
resident memory of the process (of the larger of the two, for a pipeline).
The peers are what a careful user writes instead: the short Python script
that walks up from each line and stops at the first prefix already seen,
keeping the prefixes in a list in the order found and writing them joined;
the same walk in mawk; and mawk printing every prefix into
`LC_ALL=C sort -u`. The command runs in its default order, with --sorted
(the order sort -u gives) and, where it has --order, in the trie's order.
Outputs are checked to hold the same lines before a ratio is printed. Each
row is one run of its commands, side by side, with the machine's load
(1-minute average) before and after it; a row where a peer beats the
command or comes within 20% of its time says so on a line of its own.

    dev/run python bench/main_job.py [--runs 3] [--paths 1000000]
        [--listing FILE] [--contents] [--jobs 1,2,4,8,all] [--dirs]
    dev/run python bench/main_job.py --workers 1,2,4,8,16 --paths 10000000
        [--worker-threads N]

--listing takes a listing made outside the environment (which sees only the
project folder), as `find /usr /etc /var /opt -xdev > listing.txt` in the
project folder makes it; --contents adds the Debian archive's Contents
listing, sorted and shuffled, fetched once into the cache (the row is
skipped, with one line, where it cannot be had).

With --workers the command's Dask road is timed instead, for each count of
workers on a cluster of that many started beforehand (its start time is
printed apart; each worker with the CPUs shared among them as threads, as
the command's own cluster has them, unless --worker-threads says), against the command in one process, on the synthetic paths
and on the real listing repeated under several roots.
"""

from __future__ import annotations

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time
from collections.abc import Sequence
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import datasets  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
REAL_FIND = ("/usr", "/etc", "/var", "/opt")
# A peer taking at most this much of the command's time is said to come close.
CLOSE = 1.2

# The set only answers "seen before?"; the prefixes are kept in a list as
# they are found and written joined, which is faster than iterating the set.
WALK_UP_FROM = """\
import sys
seen = set()
add = seen.add
found = []
keep = found.append
for line in sys.stdin.buffer:
    p = line.rstrip(b"\\n")
START    while p and p not in seen:
        add(p)
        keep(p)
        i = p.rfind(b"/")
        if i > 0: p = p[:i]
        elif i == 0 and p != b"/": p = b"/"
        else: break
if found:
    found.append(b"")
    sys.stdout.buffer.write(b"\\n".join(found))
"""
WALK_UP = WALK_UP_FROM.replace("START", "")

# The same walk for directories only (--dirs): from each line's directory,
# or from the line itself where a trailing "/" names it one.
WALK_UP_DIRECTORIES = WALK_UP_FROM.replace("START", """\
    if p.endswith(b"/"):
        p = p.rstrip(b"/") or b"/"
    else:
        i = p.rfind(b"/")
        if i > 0: p = p[:i]
        elif i == 0 and p != b"/": p = b"/"
        else: continue
""")

# The same walk in awk: sub() takes off the last name, "/a" leaves "/".
AWK_WALK_UP = r"""
{ p = $0
  while (p != "" && !(p in seen)) {
    seen[p] = 1; print p
    if (p == "/" || sub(/\/[^\/]*$/, "", p) == 0) break
    if (p == "") p = "/"
  } }
"""
# Every prefix of every line, duplicates and all, for sort -u to sift.
AWK_ALL_PREFIXES = r"""
{ p = $0
  while (p != "") {
    print p
    if (p == "/" || sub(/\/[^\/]*$/, "", p) == 0) break
    if (p == "") p = "/"
  } }
"""


def command() -> list[str | os.PathLike[str]]:
    """The command as installed, or as dev/run puts it on PATH."""
    script = shutil.which("unique-paths")
    if script is None:
        raise SystemExit("main_job: no unique-paths on PATH: run it through dev/run, "
                         "or with the package installed")
    return [script]


def real_listing(work: Path) -> Path:
    """What find(1) prints for the environment's usual roots, as it prints it."""
    path = work / "real.txt"
    roots = [root for root in REAL_FIND if os.path.isdir(root)]
    with path.open("wb") as out:
        subprocess.run(["find", *roots], stdout=out, stderr=subprocess.DEVNULL, check=False)
    return path


def under_roots(listing: Path, copies: int, work: Path) -> Path:
    """The listing repeated under copies roots of its own, as a file server's
    several shares would be."""
    path = work / f"{listing.stem}-x{copies}.txt"
    data = listing.read_bytes().splitlines(keepends=True)
    with path.open("wb") as out:
        for copy in range(copies):
            top = b"/share%02d" % copy
            out.write(b"".join(top + line for line in data))
    return path


def synthetic(count: int, work: Path) -> Path:
    return datasets.cached(work, "synthetic", count, seed=1)


def peak_memory_launcher(work: Path) -> Path:
    """bench/peak_memory.c, built once into the cache."""
    source = Path(__file__).with_name("peak_memory.c")
    built = work / "peak_memory"
    if not built.exists() or built.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["cc", "-O2", "-o", built, source], check=True)
    return built


def timed(command: Sequence[str | os.PathLike[str]], listing: Path,
          output: Path) -> tuple[float, int]:
    """Seconds the whole process took, and its peak resident bytes (of the
    largest process, for a pipeline). The launcher's fork and wait cost
    the same for every command, well under a millisecond."""
    report = output.with_suffix(".peak")
    launched = [peak_memory_launcher(output.parent), report, *command]
    with listing.open("rb") as stdin, output.open("wb") as stdout:
        start = time.perf_counter()
        subprocess.run(launched, stdin=stdin, stdout=stdout, check=True)
        elapsed = time.perf_counter() - start
    peak = int(report.read_text()) * 1024
    report.unlink()
    return elapsed, peak


def same_lines(a: Path, b: Path) -> bool:
    return sorted(a.read_bytes().splitlines()) == sorted(b.read_bytes().splitlines())


def line_count(path: Path) -> int:
    with path.open("rb") as stream:
        return sum(block.count(b"\n") for block in iter(lambda: stream.read(1 << 20), b""))


def compare(name: str, listing: Path, commands: dict[str, list[str | os.PathLike[str]]],
            runs: int, work: Path, base: tuple[str, float] | None = None) -> dict[str, float]:
    """Best time of each command, taking turns; every output checked against
    the first command's. base: a figure measured before, to print ratios
    against instead of the first command's."""
    load_before = os.getloadavg()[0]
    best = dict.fromkeys(commands, float("inf"))
    peak = dict.fromkeys(commands, 0)
    outputs = {label: work / f"out-{index}" for index, label in enumerate(commands)}
    reference = work / "out-reference"
    for _ in range(runs):
        for label, command in commands.items():
            seconds, resident = timed(command, listing, outputs[label])
            best[label] = min(best[label], seconds)
            peak[label] = max(peak[label], resident)
    first, *others = commands
    against, first_output = first, outputs[first]
    if base is not None:
        others, against, first_output = list(commands), base[0], reference
    for label in others:
        if not same_lines(first_output, outputs[label]):
            raise SystemExit(f"{name}: {label} printed other lines than {against}")
    paths = line_count(listing)
    if base is None:
        print(f"{name}: {paths:,} paths, {line_count(outputs[first]):,} prefixes, "
              f"load {load_before:.1f} to {os.getloadavg()[0]:.1f}", flush=True)
        base = (first, best[first])
        outputs[first].replace(reference)
        del outputs[first]
    for label in commands:
        print(f"  {label:<34} {best[label]:7.3f} s {best[label] / paths * 1e9:7,.0f} ns/path"
              f"   {base[1] / best[label]:5.2f}x as fast as {base[0]:<16}"
              f" peak {peak[label] / 2**20:7,.0f} MiB", flush=True)
    for note in close_calls(best):
        print(f"  ({note})", flush=True)
    for output in outputs.values():
        output.unlink()
    return best


def close_calls(best: dict[str, float]) -> list[str]:
    """Where a peer beats the command, or comes within a fifth of its time:
    a ratio alone hides that the user's own tool would do nearly as well."""
    ours = [label for label in best if label.startswith("unique-paths")]
    notes = []
    for peer in (label for label in best if label not in ours):
        for label in ours:
            ratio = best[peer] / best[label]
            if ratio < 1:
                notes.append(f"{peer} is faster than {label}: {ratio:.2f}x its time")
            elif ratio <= CLOSE:
                notes.append(f"{peer} comes within 20% of {label}: {ratio:.2f}x its time")
    return notes


def peers(work: Path, awk: bool = True, dirs: bool = False) -> dict[str, list[str | os.PathLike[str]]]:
    """The walk-up script first, since every ratio is against it; the awk
    peers where mawk is installed, unless left out. For directories only,
    the walk-up script that starts from each line's directory, alone."""
    if dirs:
        script = work / "walk_up_directories.py"
        script.write_text(WALK_UP_DIRECTORIES)
        return {"walk-up script, directories": [sys.executable, script]}
    script = work / "walk_up.py"
    script.write_text(WALK_UP)
    found: dict[str, list[str | os.PathLike[str]]] = {"walk-up script": [sys.executable, script]}
    if not awk:
        return found
    mawk = shutil.which("mawk")
    if mawk is None:
        print("(no mawk here: its rows are left out)", flush=True)
        return found
    found["mawk walk-up"] = [mawk, AWK_WALK_UP]
    # Byte order, as LC_ALL=C gives it: the fastest sort -u does.
    pipeline = f"{shlex.quote(mawk)} {shlex.quote(AWK_ALL_PREFIXES)} | LC_ALL=C sort -u"
    found["mawk | sort -u"] = ["sh", "-c", pipeline]
    return found


def listings(args: argparse.Namespace, work: Path) -> list[tuple[str, Path]]:
    """The inputs, as named files: the environment's own listing, the
    generated trees, and those made or fetched outside it when asked for."""
    named = [("environment's find listing", real_listing(work))]
    if args.listing is not None:
        made = datasets.from_listing(args.listing, work, seed=1)
        named.append((f"{args.listing.name}, sorted", made["listing"]))
        shuffled = "its files" if "listing-files" in made else "it"
        named.append((f"{args.listing.name}, {shuffled} shuffled", made["listing-shuffled"]))
    if args.contents:
        made, why_not = datasets.contents_listing(work, seed=1)
        if why_not is not None:
            print(f"(Contents listing skipped: {why_not})", flush=True)
        else:
            named.append(("Debian Contents, sorted", made["contents"]))
            named.append(("Debian Contents, shuffled", made["contents-shuffled"]))
    named.append((f"{args.paths:,} random paths", synthetic(args.paths, work)))
    named.append((f"{args.paths:,} directory-heavy paths",
                  datasets.cached(work, "directory-heavy", args.paths, seed=1)))
    named.append((f"{args.paths:,} siblings", datasets.cached(work, "siblings", args.paths, seed=1)))
    return named


def offers_orders() -> bool:
    """Whether the command names its orders; where it does, its own (the
    trie's) is timed beside the default."""
    shown = subprocess.run([*command(), "--help"], capture_output=True, text=True, check=True)
    return "--order" in shown.stdout


def machine() -> str:
    usable = len(os.sched_getaffinity(0))
    return (f"{os.cpu_count()} cores ({usable} usable), load "
            + " ".join(f"{load:.1f}" for load in os.getloadavg()) + " (1, 5, 15 min)")


def thread_counts(given: str | None) -> list[str]:
    """-j values to time each order at ("all": every usable CPU), or none:
    the command's own default, which is every CPU."""
    if given is None:
        return []
    usable = str(len(os.sched_getaffinity(0)))
    return [usable if count == "all" else str(int(count)) for count in given.split(",")]


def ours(jobs: list[str], dirs: bool = False) -> dict[str, list[str | os.PathLike[str]]]:
    # --sorted beside the default: sort -u's output is in byte order.
    orders: dict[str, list[str]] = {"unique-paths": [], "unique-paths --sorted": ["--sorted"]}
    if offers_orders():
        orders["unique-paths --order trie"] = ["--order", "trie"]
    if dirs:
        orders = {label.replace("unique-paths", "unique-paths --dirs"): ["--dirs", *flags]
                  for label, flags in orders.items()}
    if not jobs:
        return {label: [*command(), *flags] for label, flags in orders.items()}
    return {f"{label} -j {count}": [*command(), *flags, "-j", count]
            for label, flags in orders.items() for count in jobs}


def main_job(args: argparse.Namespace, work: Path) -> None:
    print(f"machine: {machine()}", flush=True)
    commands = {**peers(work, awk=not args.skip_awk, dirs=args.dirs), **ours(thread_counts(args.jobs), args.dirs)}
    for name, listing in listings(args, work):
        if args.only is None or any(part in name for part in args.only.split(",")):
            compare(name, listing, commands, args.runs, work)


def start_cluster(workers: int, threads: int | None):  # type: ignore[no-untyped-def]
    import logging

    from distributed import LocalCluster
    start = time.perf_counter()
    if threads is None:
        # As the command shares the CPUs among its own workers.
        threads = max(1, (os.process_cpu_count() or 1) // workers)
    # As the command starts its own: no dashboard, a web server on any port.
    cluster = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                           memory_limit=0, silence_logs=logging.ERROR, dashboard_address=None,
                           scheduler_kwargs={"dashboard": False,
                                             "dashboard_address": "127.0.0.1:0"})
    return cluster, time.perf_counter() - start


def workers_job(args: argparse.Namespace, work: Path) -> None:
    print(f"machine: {machine()}", flush=True)
    counts = [int(n) for n in args.workers.split(",")]
    listings = {
        f"{args.paths:,} random paths": synthetic(args.paths, work),
        f"real listing under {args.copies} roots": under_roots(real_listing(work), args.copies,
                                                             work),
    }
    if args.contents:
        made, why_not = datasets.contents_listing(work, seed=1)
        if why_not is not None:
            print(f"(Contents listing skipped: {why_not})", flush=True)
        else:
            listings["Debian Contents, shuffled"] = made["contents-shuffled"]
    for name, listing in listings.items():
        if args.only is not None and not any(part in name for part in args.only.split(",")):
            continue
        one = compare(name, listing, {"one process": command()}, args.runs, work)
        for n in counts:
            # A cluster of exactly n workers, started apart from the timing.
            cluster, started = start_cluster(n, args.worker_threads)
            try:
                threads = next(iter(cluster.scheduler_info["workers"].values()))["nthreads"]
                print(f"  (a cluster of {n} workers of {threads} threads each started in "
                      f"{started:.1f} s)", flush=True)
                shared: list[str | os.PathLike[str]] = [
                    *command(), "--scheduler", cluster.scheduler_address]
                compare(name, listing, {f"--workers {n}": shared}, args.runs, work,
                        base=("one process", one["one process"]))
            finally:
                cluster.close()
        (work / "out-reference").unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paths", type=int, default=1_000_000,
                        help="synthetic paths (default 1,000,000)")
    parser.add_argument("--workers", help="comma-separated worker counts for the Dask road")
    parser.add_argument("--listing", type=Path,
                        help="a listing file made outside the environment, such as find's")
    parser.add_argument("--contents", action="store_true",
                        help="add the Debian archive's Contents listing, sorted and shuffled")
    parser.add_argument("--only", metavar="TEXT", help="run only the inputs whose name holds TEXT (or one of "
                             "several, comma-separated)")
    parser.add_argument("--skip-awk", action="store_true",
                        help="leave out the mawk peers, which no change of the command moves "
                             "and which take most of a row's time")
    parser.add_argument("--jobs", metavar="N,...",
                        help="time the command at each of these -j counts ('all': every "
                             "usable CPU) instead of at its default")
    parser.add_argument("--dirs", action="store_true",
                        help="time the command with --dirs, against the walk-up script that starts "
                             "from each line's directory")
    parser.add_argument("--worker-threads", type=int, metavar="N",
                        help="threads of each worker with --workers (default: the CPUs shared "
                             "among the workers, as the command's own local cluster does)")
    parser.add_argument("--copies", type=int, default=32,
                        help="roots the real listing is repeated under with --workers")
    parser.add_argument("--cache", type=Path, default=ROOT / "build" / "bench-data",
                        help="where generated listings are kept between runs")
    args = parser.parse_args()
    args.cache.mkdir(parents=True, exist_ok=True)
    if args.workers:
        workers_job(args, args.cache)
    else:
        main_job(args, args.cache)


if __name__ == "__main__":
    main()
