"""unique-paths --workers: the same output from a Dask cluster."""

import bisect
import os
import random
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

# Its processes exit with Dask's threads still running, whose interpreter
# frames LeakSanitizer then reports: what starts a cluster is left to the
# run without sanitizers, and the workers' own calls run here in-process.
SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE"))
starts_a_cluster = pytest.mark.skipif(SANITIZED, reason="Dask's processes end with live threads")

import _pathtrie  # noqa: E402
from pathtrie import _native  # noqa: E402
from pathtrie.cluster.connection import QUIET  # noqa: E402
from model import first_mentions, stored_names  # noqa: E402
from pathtrie.cluster.first_round import cut_block, pick_keys, pick_part  # noqa: E402
from pathtrie.cluster.job import short_directories, short_prefixes  # noqa: E402
from pathtrie.cluster.keys import Router, head  # noqa: E402
from pathtrie.cluster.planning import choose_depth, range_bounds  # noqa: E402
from pathtrie.cluster.shards import Spread, build_shard  # noqa: E402
from test_cli import TOOL, lines  # noqa: E402

# Lines whose first components the trie normalises or keeps as they are.
AWKWARD = [
    b"/", b"//", b"/.", b"./", b".", b"", b"..", b"/..", b"a/../b", b"a//b/", b"./a/./b",
    b"/./x/y/z", b"//x//y", b"x/.", b"x/./", b"x/..", b"\xff\xfe/n", b"back\\slash/x/y",
    b"/x/y", b"x", b".hidden/x", b"x/y/.", b"x/y/./..",
]

# Lines one process prints something odd for, a line repeated at once and
# later, a directory named again after its first child and before it.
EDGES = AWKWARD + [b"a/b/c", b"a/b/c", b"a/b/", b"/x/y/", b"x/y/z/", b"/", b"x/y/z/w", b"a/",
                   b"x/y/.", b"q/", b"q/r", b"q/", b"\xff\xfe/n/m", b"x"]


def prefixes(key: bytes) -> list[bytes]:
    """The key and the short prefixes above it, worked out apart from the
    client's own walk up from a key."""
    if not key:
        return []
    names = key.split(b"/")
    found = [b"/".join(names[:count]) for count in range(1, len(names) + 1)]
    return [b"/", *found[1:]] if key.startswith(b"/") else found


def listing_depths(line: bytes) -> list[tuple[str, int]]:
    trie = _pathtrie.PathTrie()
    trie.insert(line)
    return [(path, 1 if path == "/" else path.count("/") + 1)
            for path in trie.get_all_unique_paths()]


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
@pytest.mark.parametrize("line", [line for line in AWKWARD if b"\xff" not in line])
def test_a_lines_key_is_what_the_trie_stores_above_that_depth(line, depth):
    key, more = head(line, depth)
    nodes = listing_depths(line)
    above = {path.encode() for path, level in nodes if level <= depth}
    assert above == set(prefixes(key))
    if key:
        # What the client prints for a first round that found that key alone.
        found = (key + b"\n", b"") if more else (b"", key + b"\n")
        assert short_prefixes([found], b"\n") == above
    assert more == any(level > depth for _, level in nodes)


@pytest.mark.parametrize("depth", [1, 2, 3])
@pytest.mark.parametrize("max_depth", [None, 0, 1, 2, 4])
@pytest.mark.parametrize("job", ["input", "sorted", "count"])
def test_both_rounds_find_the_models_directories(depth, max_depth, job):
    # The client's short directories (from the first round's keys) and the
    # shards' (from their cut lines) together: the model's, each once.
    paths = AWKWARD + [b"a/b/c/d", b"a/b/", b"q/", b"q/r/", b"/x/y/z/", b"m/n/o/p/q"]
    block = b"\n".join(paths) + b"\n"
    parts, keys, short = _native.cut_lines(block, separator=b"\n", depth=depth, shards=3,
                                           max_depth=max_depth, directories=True)
    client = short_directories([(keys, short)], b"\n")
    expected = first_mentions(paths, dirs=True, max_depth=max_depth)
    assert client == {path for path in expected if len(stored_names(path)) <= depth}
    listed = [_native.listing_of([part], separator=b"\n", job=job, shallowest=depth,
                                 directories=True) for part in parts]
    deep = [path for path in expected if len(stored_names(path)) > depth]
    if job == "count":
        assert sum(listed) == len(deep)
    else:
        shards = [line for part in listed for line in part.split(b"\n")[:-1]]
        assert sorted(shards) == sorted(deep)


def source_tree(rng: random.Random, count: int, roots: list[bytes]) -> list[bytes]:
    directories = list(roots)
    while len(directories) < count // 8:
        parent = rng.choice(directories)
        directories.append(parent + b"/d%d" % rng.randrange(40))
    paths = [rng.choice(directories) + b"/f%d.c" % rng.randrange(1000) for _ in range(count)]
    return paths + AWKWARD


def raw_names(rng: random.Random, count: int) -> list[bytes]:
    """Names that are not UTF-8 and names with backslashes at every depth,
    the keys' and the shards' alike: their bytes go in and out as they are."""
    names = [b"\xff", b"\xe9t\xe9", b"back\\slash", b"\\x41", b"\\", b"ok", b"\xc3", b"caf\xc3\xa9"]
    return [b"/".join(rng.choice(names) + b"%d" % rng.randrange(30)
                      for _ in range(rng.randrange(1, 7))) for _ in range(count)]


LISTINGS = {
    # Everything under one root: the shards must still split it.
    "one-root": source_tree(random.Random(1), 30_000, [b"/srv"]),
    "several-roots": source_tree(random.Random(2), 30_000,
                                 [b"/r%d" % i for i in range(5)] + [b"rel", b"..", b"\xe9t\xe9"]),
    "raw-names": raw_names(random.Random(4), 20_000) + AWKWARD,
}


def blocks_of(data: bytes, separator: bytes, count: int) -> list[bytes]:
    """The data cut after a separator near each count-th of it, as the
    client sends a stream; the last block ends without one."""
    cuts = [0]
    for i in range(1, count):
        cut = data.find(separator, len(data) * i // count, len(data) - 1)
        if cut > cuts[-1]:
            cuts.append(cut + 1)
    cuts.append(len(data) - 1)
    return [data[start:end] for start, end in zip(cuts, cuts[1:])]


# A shard's build on one thread, or on up to three threads from its first
# line on.
ONE_THREAD = Spread(1, 1, 1)
THREE_THREADS = Spread(3, 1, 1)
SPREADS = pytest.mark.parametrize("spread", [ONE_THREAD, THREE_THREADS], ids=["1 thread", "3 threads"])


def both_rounds(paths: list[bytes], separator: bytes, mode: str, shards: int,
                spread: Spread = ONE_THREAD) -> bytes | int:
    """A run's two rounds, each task as a worker runs it, here in-process:
    the blocks cut by key, and each shard built from its parts with the
    short prefixes of its range; put together as the client does."""
    depth = choose_depth(paths, workers=2)
    router = Router(depth, shards, range_bounds(paths, depth, shards) if mode == "sorted" else None)
    data = separator.join(paths) + separator
    cuts = [cut_block(block, separator, router) for block in blocks_of(data, separator, 4)]
    short = sorted(short_prefixes([pick_keys(cut) for cut in cuts], separator))
    handed: list[list[bytes]] = [[] for _ in range(router.shards)]
    if mode == "sorted":
        for prefix in short:
            handed[bisect.bisect_right(router.bounds or [], prefix)].append(prefix)
    built = [build_shard(separator, depth, mode, False,
                         b"".join(prefix + separator for prefix in handed[shard]), spread,
                         *(pick_part(cut, shard) for cut in cuts))
             for shard in range(router.shards)]
    if mode == "count":
        return len(short) + sum(built)
    first = b"".join(prefix + separator for prefix in short) if mode == "listing" else b""
    return first + b"".join(bytes(part) for part in built)


# What a worker calls natively (cut_lines with hashed shards or with
# bounds, listing_of with the short prefixes merged in) on the listings
# the cluster tests send through Dask, so that it runs under the
# sanitizers too.
@SPREADS
@pytest.mark.parametrize("separator", [b"\n", b"\0"], ids=["lines", "nul"])
@pytest.mark.parametrize("mode", ["listing", "sorted", "count"])
@pytest.mark.parametrize("name", LISTINGS)
def test_the_workers_tasks_in_process_give_one_process_output(name, mode, separator, spread):
    paths = LISTINGS[name]
    alone = _native.listing_of([separator.join(paths)], separator=separator, job=mode)
    shared = both_rounds(paths, separator, mode, shards=3, spread=spread)
    if mode == "listing":
        printed = lines(shared, separator)
        assert len(printed) == len(set(printed))
        assert set(printed) == set(lines(alone, separator))
    else:
        assert shared == alone


def both_rounds_in_order(paths: list[bytes], separator: bytes, dirs: bool,
                         max_depth: int | None, chunk_bytes: int,
                         spread: Spread = ONE_THREAD) -> bytes:
    """A run in the input's order as the workers and the client run it,
    here in-process: blocks cut with their lines placed (one block read
    as a range of several), the client's prints from their tops, each
    shard's prints in chunks, merged as the client fetches them."""
    from pathtrie.cluster import first_round
    from pathtrie.cluster.in_order import Merge, chunk_order
    from pathtrie.cluster.shards import build_shard_in_order, chunk_of, table_of
    depth = choose_depth(paths, workers=2)
    router = Router(depth, 3, None, max_depth, dirs)
    blocks = blocks_of(separator.join(paths) + separator, separator, 6)
    cuts = [first_round.cut_block_in_order(block, separator, router, task)
            for task, block in enumerate(blocks[1:], start=1)]
    # The first task's lines numbered on across its blocks, as a range's are.
    halves = blocks_of(blocks[0], separator, 2)
    first = [first_round.cut_block_in_order(halves[0], separator, router, 0)]
    first.append(first_round.cut_block_in_order(halves[1], separator, router, 0,
                                                int.from_bytes(first[0][-1], "little")))
    cuts.insert(0, (*(a + b for a, b in zip(first[0][:-2], first[1][:-2])),
                    _native.first_tops([first[0][-2], first[1][-2]], separator=separator), b""))
    upper = _native.upper_prints([first_round.pick_tops(cut) for cut in cuts],
                                 separator=separator)
    built = [build_shard_in_order(separator, depth, dirs, chunk_bytes, spread,
                                  *(pick_part(cut, shard) for cut in cuts))
             for shard in range(router.shards)]
    order = chunk_order([table_of(shard) for shard in built])
    merge = Merge(upper, order, router.shards)
    written = []
    while True:
        written.append(merge.merged())
        if merge.done():
            return b"".join(written)
        _, shard, offset, size = order[merge.taken]
        merge.take(chunk_of(built[shard], offset, size))


@SPREADS
@pytest.mark.parametrize("dirs, max_depth", [(False, None), (True, None), (False, 2),
                                             (True, 3), (True, 0)])
@pytest.mark.parametrize("chunk_bytes", [1, 1 << 12, 1 << 30])
@pytest.mark.parametrize("name", LISTINGS)
def test_the_workers_tasks_in_input_order_give_one_process_bytes(name, chunk_bytes, dirs,
                                                                 max_depth, spread, monkeypatch):
    from pathtrie.cluster import first_round
    # Folded where a piece repeats, at any size.
    monkeypatch.setattr(first_round, "FOLDED", 1 << 10)
    paths = LISTINGS[name] + EDGES + LISTINGS[name][:3000]
    expected = b"".join(path + b"\n" for path in first_mentions(paths, dirs=dirs,
                                                                max_depth=max_depth))
    assert both_rounds_in_order(paths, b"\n", dirs, max_depth, chunk_bytes, spread) == expected


@pytest.mark.parametrize("call", [
    lambda: _native.prints_in_order([b"\1" + bytes(7) + b"\xff" * 8], separator=b"\n"),
    lambda: _native.upper_prints([bytes(8) + b"\5"], separator=b"\n"),
    lambda: _native.merged_runs([b"\1" + bytes(7) + b"\2" + bytes(7) + b"\0\x09" + b"a\n"],
                                [0, 0, 0], 10),
], ids=["piece", "tops", "chunk"])
def test_a_malformed_record_is_refused(call):
    with pytest.raises(ValueError):
        call()


def shard_pieces(separator: bytes) -> list[bytes]:
    """One shard's lines: trees, names that are not UTF-8 or hold a
    newline (with -z), odd spellings, repeats, in three pieces, the last
    without a separator."""
    paths = LISTINGS["several-roots"] + LISTINGS["raw-names"] + EDGES + LISTINGS["raw-names"][:500]
    if separator == b"\0":
        paths = [path.replace(b"d1", b"d\n1") for path in paths]
    return blocks_of(separator.join(paths) + separator, separator, 3)


def depth_of(line: bytes) -> int:
    return 1 if line == b"/" else line.count(b"/") + 1


# The shards' builds on threads (run under the sanitizers and
# ThreadSanitizer too): against the same build on one thread, byte for
# byte, the client's short prefixes merged back into a sorted one giving
# the whole listing.
@pytest.mark.parametrize("separator", [b"\n", b"\0"], ids=["lines", "nul"])
@pytest.mark.parametrize("directories", [False, True], ids=["all", "dirs"])
@pytest.mark.parametrize("job", ["input", "listing", "sorted", "count"])
def test_a_shard_built_on_threads_gives_the_one_threads_bytes(job, directories, separator):
    pieces = shard_pieces(separator)
    options: dict = {"separator": separator, "job": job, "directories": directories,
                     "shallowest": 2}
    whole = _native.listing_of(pieces, **{**options, "shallowest": 0})
    if job == "sorted":
        options["also"] = b"".join(line + separator for line in lines(whole, separator)
                                   if depth_of(line) <= 2)
    alone = _native.listing_of(pieces, **options)
    for jobs in (2, 7):
        started: list[int] = []
        assert _native.listing_of(pieces, jobs=jobs, threading_from=1, on_threads=started.append,
                                  **options) == alone
        assert started == [jobs]
    if job == "sorted":
        assert alone == whole


@pytest.mark.parametrize("separator", [b"\n", b"\0"], ids=["lines", "nul"])
@pytest.mark.parametrize("directories", [False, True], ids=["all", "dirs"])
def test_a_shards_placed_prints_on_threads_are_the_one_threads_chunks(directories, separator):
    # Each piece a task of its own, as the first round places them.
    placed = [_native.cut_lines_in_order(piece, separator=separator, depth=2, shards=1,
                                         task=task)[0][0]
              for task, piece in enumerate(shard_pieces(separator))]
    for chunk_bytes in (1 << 10, 1 << 30):
        options = {"separator": separator, "directories": directories, "shallowest": 2,
                   "chunk_bytes": chunk_bytes}
        alone = _native.prints_in_order(placed, **options)
        started: list[int] = []
        assert _native.prints_in_order(placed, jobs=4, threading_from=1,
                                       on_threads=started.append, **options) == alone
        assert started == [4]
        assert (len(alone[1]) > 1) == (chunk_bytes < 1 << 30)


@pytest.mark.parametrize("job", ["input", "listing", "sorted", "count"])
def test_a_large_shard_takes_its_share_of_threads_and_a_small_one_none(monkeypatch, job):
    from pathtrie.cluster import shards
    from pathtrie.cluster.shards import build_shard_in_order
    paths = LISTINGS["one-root"]
    block = b"\n".join(paths) + b"\n"
    started: list[int] = []
    name = "prints_in_order" if job == "input" else "listing_of"
    build = getattr(_native, name)
    monkeypatch.setattr(_native, name, lambda *args, **kwargs: build(
        *args, on_threads=started.append, **kwargs))
    # Eight threads on the worker, two shards there.
    monkeypatch.setattr(shards, "worker_threads", lambda: 8)
    for threading_from in (1000, 10 ** 9):
        spread = Spread(None, 2, threading_from)
        if job == "input":
            placed = _native.cut_lines_in_order(block, separator=b"\n", depth=2, shards=1, task=0)
            build_shard_in_order(b"\n", 2, False, 1 << 20, spread, placed[0][0])
        else:
            build_shard(b"\n", 2, job, False, b"", spread, block)
    assert started == [4]


@pytest.mark.parametrize("ceiling, worker_threads, shards, threads", [
    (None, 7, 1, 7),   # a local worker's share of the CPUs, one shard: all of it
    (None, 7, 2, 3),
    (None, 8, 16, 1),  # more shards than threads: the worker runs 8 at once
    (4, 16, 1, 4),     # -j a ceiling on a worker started with more
    (4, 16, 2, 2),
    (32, 8, 2, 4),     # a ceiling above the worker's threads: its threads
    (1, 8, 4, 1),
])
def test_a_shard_takes_its_share_of_its_workers_threads(ceiling, worker_threads, shards,
                                                        threads):
    from pathtrie.cluster.shards import shard_threads
    assert shard_threads(ceiling, worker_threads, shards) == threads


@pytest.mark.parametrize("ceiling, shards", [(None, 4), (8, 4), (2, 2), (1, 1)])
def test_a_ceiling_bounds_the_shards_a_worker_builds_at_once(ceiling, shards):
    from pathtrie.cluster.planning import shards_per_worker
    assert shards_per_worker(1 << 40, 2, ceiling) == shards
    assert shards_per_worker(1 << 10, 2, ceiling) == 1


@pytest.fixture(scope="module")
def scheduler():
    if SANITIZED:
        pytest.skip("Dask's processes end with live threads")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, **QUIET) as cluster:
        yield cluster.scheduler_address


def run(*args, stdin=b"", ok=True):
    result = subprocess.run([*TOOL, *map(str, args)], input=stdin,
                            capture_output=True, timeout=300)
    if ok:
        assert (result.returncode, result.stderr) == (0, b""), result
    return result


@pytest.mark.parametrize("flags", [
    (), ("--sorted",), ("--count",), ("-z",), ("-z", "--sorted"), ("--order", "trie", "--count"),
    # Directories and depths: the keys' depth, the client's short prefixes
    # and the shards' may each be above, at or below the depth asked for.
    ("--dirs",), ("--dirs", "--count"), ("--max-depth", "1", "--sorted"), ("--max-depth", "3"),
    ("-z", "--dirs", "--max-depth", "2", "--sorted"), ("--dirs", "--max-depth", "0"),
    ("--dirs", "--max-depth", "4", "--count"),
])
@pytest.mark.parametrize("name", LISTINGS)
def test_same_output_as_one_process(scheduler, tmp_path, name, flags):
    separator = b"\0" if "-z" in flags else b"\n"
    data = separator.join(LISTINGS[name]) + separator
    alone = run(*flags, stdin=data).stdout
    # One listing is read from standard input (sent by the client), the
    # others from a file (read by the workers in ranges).
    if name == "one-root":
        shared = run("--scheduler", scheduler, *flags, stdin=data).stdout
    else:
        listing = tmp_path / "listing"
        listing.write_bytes(data)
        shared = run("--scheduler", scheduler, *flags, listing).stdout
    assert shared == alone


def test_a_file_in_many_ranges_and_lines_across_their_ends(scheduler, tmp_path):
    # Several ranges of a MiB or so, each ending inside some line.
    listing = tmp_path / "listing"
    rng = random.Random(3)
    listing.write_bytes(b"\n".join(b"/t/%d/" % rng.randrange(500) + b"x" * rng.randrange(300)
                                   for _ in range(40_000)))
    alone = run("--sorted", listing).stdout
    assert run("--sorted", "--scheduler", scheduler, listing).stdout == alone


# The command with a shard's share of the input cut down, so that a small
# listing makes several shards per worker: parts built and fetched out of
# order, written in order.
# Its parts are fetched in slices of 4 KiB, as one shard's part too large
# to be held whole is.
FINE_SHARDS = [sys.executable, "-c", "import sys; from pathtrie.cluster import fetching, planning; "
               "planning.PART = 1 << 12; fetching.SLICE = 1 << 12; "
               "from pathtrie.cli import main; sys.exit(main())"]


@pytest.mark.parametrize("flags", [(), ("--sorted",), ("--count",)])
def test_several_shards_per_worker_print_the_same(scheduler, tmp_path, flags):
    listing = tmp_path / "listing"
    listing.write_bytes(b"\n".join(LISTINGS["several-roots"]) + b"\n")
    alone = run(*flags, listing).stdout
    shared = subprocess.run([*FINE_SHARDS, "--scheduler", scheduler, *flags, str(listing)],
                            capture_output=True, timeout=300)
    assert (shared.returncode, shared.stderr) == (0, b""), shared
    assert shared.stdout == alone


def later(seconds: float, value: bytes) -> bytes:
    time.sleep(seconds)
    if not value:
        raise ValueError("no part")
    return value


@pytest.mark.parametrize("delays, values, handed", [
    # The first part finishes last; the others wait for it.
    ((1.0, 0, 0), (b"a", b"b", b"c"), [b"a", b"b", b"c", None]),
    # Parts larger than a slice (here 3 bytes) come a slice at a time.
    ((0.5, 0, 0), (b"abcdefg", b"hi", b"jklmno"), [b"abc", b"def", b"g", b"hi", b"jkl", b"mno",
                                                    None]),
    # A later part fails before the first is in: the run fails before it
    # writes anything.
    ((2.0, 0, 0), (b"a", b"b", b""), [ValueError]),
])
def test_parts_are_handed_over_in_order_and_a_failure_at_once(scheduler, monkeypatch, delays,
                                                              values, handed):
    from pathtrie.cluster import fetching
    from pathtrie.cluster.fetching import Fetched
    monkeypatch.setattr(fetching, "SLICE", 3)
    with distributed.Client(scheduler, timeout="20s") as client:
        # The slow part on a worker of its own: queued behind it, a part
        # that fails would come too late to be handed over first.
        slow, quick = sorted(client.scheduler_info()["workers"])
        futures = [client.submit(later, delay, value, pure=False,
                                 workers=[slow if index == 0 else quick])
                   for index, (delay, value) in enumerate(zip(delays, values))]
        fetched = Fetched(futures, ahead=len(futures))
        got: list[object] = []
        try:
            while len(got) < len(handed):
                try:
                    piece = fetched.next()
                    got.append(piece if piece is None else bytes(piece))
                except ValueError:
                    got.append(ValueError)
        finally:
            fetched.stop()
    assert got == handed


@pytest.mark.parametrize("flags", [(), ("--sorted",), ("-z",)])
@pytest.mark.parametrize("append", [False, True], ids=["new", "appended"])
def test_files_behind_standard_input_and_output_are_read_and_written_in_order(
        scheduler, tmp_path, flags, append):
    # The command reads standard input and writes the output itself, from
    # and to the offsets it was given.
    separator = b"\0" if "-z" in flags else b"\n"
    listing, output = tmp_path / "listing", tmp_path / "output"
    listing.write_bytes(separator.join(LISTINGS["one-root"]) + separator)
    before = b"already there\n" if append else b""
    output.write_bytes(before)
    with listing.open("rb") as stdin, output.open("ab" if append else "r+b") as stdout:
        if not append:
            stdout.seek(0, os.SEEK_END)
        subprocess.run([*TOOL, "--scheduler", scheduler, *flags],
                       stdin=stdin, stdout=stdout, check=True, timeout=300)
        assert stdout.tell() == output.stat().st_size  # left at the end for what follows
    alone = run(*flags, stdin=listing.read_bytes()).stdout
    written = output.read_bytes()
    assert written == before + alone


def test_unreadable_input_is_named_and_nothing_is_printed(scheduler, tmp_path):
    good = tmp_path / "good"
    good.write_bytes(b"a/b\n")
    result = run("--scheduler", scheduler, good, tmp_path / "missing", ok=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == (b"unique-paths: cannot read '%s': No such file or directory\n"
                             % os.fsencode(tmp_path / "missing"))


@starts_a_cluster
def test_its_own_local_cluster(tmp_path):
    data = b"\n".join(LISTINGS["several-roots"])
    assert run("--workers", 2, "--count", stdin=data).stdout == run("--count", stdin=data).stdout


@pytest.mark.parametrize("workers, jobs, threads", [
    (2, None, 7), (4, None, 3), (15, None, 1), (20, None, 1), (2, 4, 2), (2, 40, 7), (3, 1, 1),
])
def test_a_local_cluster_shares_the_cpus_among_its_workers(monkeypatch, workers, jobs, threads):
    # Of 15 CPUs, -j a ceiling; at least one thread each.
    from pathtrie import cpus
    from pathtrie.cluster.connection import threads_per_worker
    monkeypatch.setattr(cpus, "usable_cpus", lambda: 15)
    assert threads_per_worker(workers, jobs) == threads


@starts_a_cluster
def test_local_workers_each_given_less_memory_than_one_process_needs(tmp_path):
    # Eight workers, each limited to three quarters of one process's peak:
    # the nanny would end a worker that grew past its terminate fraction.
    rng = random.Random(7)
    listing = tmp_path / "listing"
    listing.write_bytes(b"".join(b"/data/%d/%d/%d/file-%d.txt\n" % (
        rng.randrange(64), rng.randrange(100), rng.randrange(100), i) for i in range(3_000_000)))
    with subprocess.Popen([*TOOL, "-j", "1", str(listing)], stdout=subprocess.PIPE) as alone:
        expected = alone.stdout.read()
        _, status, usage = os.wait4(alone.pid, 0)
        alone.returncode = os.waitstatus_to_exitcode(status)
    assert alone.returncode == 0
    limit = usage.ru_maxrss * 1024 * 3 // 4
    env = dict(os.environ, DASK_PATHTRIE__WORKER_MEMORY=str(limit))
    shared = subprocess.run([*TOOL, "--workers", "8", str(listing)], env=env,
                            capture_output=True, timeout=300)
    assert (shared.returncode, shared.stderr) == (0, b""), shared.stderr
    assert shared.stdout == expected


# The command with a shard's build threaded from a thousand lines on.
THREADED_SHARDS = [sys.executable, "-c", "import sys; from pathtrie.cluster import shards; "
                   "shards.THREADING_FROM = 1000; from pathtrie.cli import main; sys.exit(main())"]


@starts_a_cluster
@pytest.mark.parametrize("flags", [(), ("--sorted",), ("--dirs", "--count"), ("-z", "--dirs")])
def test_local_workers_build_their_shards_on_threads_with_one_process_bytes(tmp_path, flags):
    # Two workers of two threads each, a shard each, built on both.
    separator = b"\0" if "-z" in flags else b"\n"
    listing = tmp_path / "listing"
    listing.write_bytes(separator.join(ORDERED["mixed"]) + separator)
    alone = run(*flags, listing).stdout
    shared = subprocess.run([*THREADED_SHARDS, "--workers", "2", "-j", "4", *flags, str(listing)],
                            capture_output=True, timeout=300)
    assert (shared.returncode, shared.stderr) == (0, b""), shared
    assert shared.stdout == alone


class DieOnShard(distributed.WorkerPlugin):
    """Ends the worker's process as soon as it starts building a shard."""

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("build_shard"):
            os._exit(1)


@starts_a_cluster
def test_a_worker_that_dies_fails_the_command_and_prints_nothing():
    import dask
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, **QUIET) as cluster, \
            distributed.Client(cluster) as client:
        client.register_plugin(DieOnShard())
        result = run("--scheduler", cluster.scheduler_address,
                     stdin=b"\n".join(LISTINGS["one-root"]), ok=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.startswith(b"unique-paths: the cluster failed: KilledWorker"), result


@pytest.mark.parametrize("name", ["/proc/self/mountinfo", "/proc/self/mounts"])
def test_a_file_whose_size_cannot_be_trusted_is_read_as_a_stream(scheduler, name):
    # Their size is 0; what they hold is the same for the two runs.
    alone = run("--count", name).stdout
    assert alone != b"0\n"
    assert run("--count", "--scheduler", scheduler, name).stdout == alone


@pytest.mark.parametrize("understated", [0, 10, 43])
def test_a_file_that_reads_past_its_size_is_read_as_a_stream(tmp_path, monkeypatch, understated):
    # A file of /sys, or one that grows as it is planned: its stated size
    # ends before its bytes do.
    from pathtrie.cluster import planning
    listed = tmp_path / "listing"
    listed.write_bytes(b"a/b\n" * 11)
    stated = os.fstat

    def understating(fd):
        info = list(stated(fd))
        info[6] = understated  # st_size
        return os.stat_result(info)
    with listed.open("rb") as stream:
        assert planning.named_file(stream).size == 44
        monkeypatch.setattr(planning.os, "fstat", understating)
        assert planning.named_file(stream) is None


@starts_a_cluster
def test_a_terminal_ends_at_the_first_ctrl_d():
    import pty
    import select
    controller, terminal = pty.openpty()
    with subprocess.Popen([*TOOL, "--workers", "1"], stdin=terminal, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        os.close(terminal)
        os.write(controller, b"a/b\n\x04")
        ended = select.select([tool.stdout], [], [], 60)[0]
        if not ended:
            tool.kill()
        assert ended and tool.stdout.read() == b"a\na/b\n"
        assert tool.wait(timeout=60) == 0
    os.close(controller)


# A key too large to cut, the top of a flat listing or one directory of
# many names, goes whole to one worker: what the client holds of the short
# prefixes stays a few keys, whatever the listing's size.

@pytest.mark.parametrize("paths", [
    [b"name%d" % i for i in range(50_000)],
    [b"/data/name%d" % i for i in range(50_000)],
    [b"/data/name%d" % i for i in range(50_000)] + [b"/etc/x/y", b"top"],
], ids=["flat", "one-directory", "one-directory-and-more"])
def test_a_key_too_large_to_cut_goes_whole_to_one_shard(paths):
    from pathtrie.cluster.first_round import cut_block
    from pathtrie.cluster.job import short_prefixes
    from pathtrie.cluster.keys import Router
    from pathtrie.cluster.planning import choose_depth
    block = b"\n".join(paths) + b"\n"
    depth = choose_depth(paths, 2)
    cut = cut_block(block, b"\n", Router(depth, 4, None))
    assert len(short_prefixes([cut[-2:]], b"\n")) <= 4
    holding = [part for part in cut[:-2] if b"name" in part]
    assert len(holding) == 1 and holding[0].count(b"name") == 50_000


@pytest.mark.parametrize("start, end", [(0, None), (100, -100), (5, 7)])
def test_a_range_is_read_and_cut_a_bounded_block_at_a_time(tmp_path, monkeypatch, start, end):
    from pathtrie.cluster import first_round
    from pathtrie.cluster.keys import Router
    from pathtrie.cluster.planning import named_file
    listing = tmp_path / "listing"
    data = b"".join(b"/srv/d%d/f%d\n" % (i % 7, i % 20) for i in range(200_000))
    listing.write_bytes(data)
    end = len(data) + (end or 0)
    with listing.open("rb") as stream:
        planned = named_file(stream)
    whole = first_round.read_range(planned, b"'listing'", start, end, b"\n")
    blocks = list(first_round.range_blocks(planned, b"'listing'", start, end, b"\n", 1 << 16))
    assert b"".join(blocks) == whole
    assert max(map(len, blocks)) <= (1 << 16) + 20
    # Cut a block at a time, with the duplicates of one folded: the same
    # keys, and each shard's part the same trie below them, in less.
    for name, size in [("BLOCK", 1 << 16), ("FOLDED", 1 << 12), ("TRIAL", 1 << 12)]:
        monkeypatch.setattr(first_round, name, size)
    router = Router(2, 3, None)
    cut = first_round.cut_range(planned, b"'listing'", start, end, b"\n", router)
    assert cut[-2:] == first_round.cut_block(whole, b"\n", router)[-2:]
    uncut, _, _ = _native.cut_lines(whole, separator=b"\n", depth=2, shards=3)
    for part, whole_part in zip(cut[:-2], uncut[:-2]):
        assert (_native.listing_of([part], separator=b"\n", job="sorted", shallowest=2)
                == _native.listing_of([whole_part], separator=b"\n", job="sorted", shallowest=2))
        assert len(part) <= max(1 << 12, len(whole_part) // 10)


# The command with every block, range and shard cut small, so that a
# listing of a few hundred KiB goes through the cluster in many blocks of
# standard input, several ranges of a file read in many blocks each, and
# several shards per worker, their parts folded where they repeat, and
# their prints fetched in chunks of a KiB or two.
SMALL_CUTS = [sys.executable, "-c", "import sys; from pathtrie.cluster import first_round, "
              "in_order, job, planning; planning.PIECE = 1 << 14; planning.PART = 1 << 12; "
              "first_round.BLOCK = 1 << 14; first_round.FOLDED = 1 << 10; "
              "first_round.TRIAL = 1 << 9; job.RANGE = 1 << 14; job.AHEAD = 1 << 16; "
              "in_order.LEAST_CHUNK = 1 << 10; "
              "from pathtrie.cli import main; sys.exit(main())"]

def mixed_listing() -> list[bytes]:
    rng = random.Random(5)
    base = LISTINGS["several-roots"]
    directories = sorted({path.rsplit(b"/", 1)[0] for path in base[:2000]})
    again = [rng.choice(base) for _ in range(3000)] + [path + b"/" for path in directories]
    rng.shuffle(again)
    # Earlier lines again, a few of them over and over (what a part folds).
    return base + again + base[:6000] + [base[i % 50] for i in range(3000)] + EDGES


ORDERED = {"edges": EDGES, "mixed": mixed_listing()}


@pytest.fixture(scope="module")
def schedulers(scheduler):
    """The scheduler of a cluster of each size asked for, started once."""
    import contextlib
    with contextlib.ExitStack() as clusters:
        started = {2: scheduler}

        def of_size(workers: int) -> str:
            if workers not in started:
                cluster = clusters.enter_context(distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, **QUIET))
                started[workers] = cluster.scheduler_address
            return started[workers]
        yield of_size


@pytest.mark.parametrize("flags", [(), ("--dirs",), ("--max-depth", "2"),
                                   ("--dirs", "--max-depth", "3"), ("-z",)])
@pytest.mark.parametrize("source", ["file", "stdin"])
@pytest.mark.parametrize("name, workers", [("edges", 2), ("mixed", 2), ("mixed", 3)])
def test_input_order_is_one_process_byte_for_byte(schedulers, tmp_path, name, workers, source,
                                                  flags):
    separator = b"\0" if "-z" in flags else b"\n"
    # No separator after the last line.
    data = separator.join(ORDERED[name])
    alone = run(*flags, stdin=data).stdout
    listing = tmp_path / "listing"
    listing.write_bytes(data)
    given = {"file": {"args": [str(listing)], "input": b""}, "stdin": {"args": [], "input": data}}
    shared = subprocess.run([*SMALL_CUTS, "--scheduler", schedulers(workers), *flags,
                             *given[source]["args"]], input=given[source]["input"],
                            capture_output=True, timeout=300)
    assert (shared.returncode, shared.stderr) == (0, b""), shared
    assert shared.stdout == alone
