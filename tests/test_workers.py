"""unique-paths --workers: the same output from a Dask cluster."""

import os
import random
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

# Its processes exit with Dask's threads still running, whose interpreter
# frames LeakSanitizer then reports; the module itself is covered there by
# the other tests, which run the same code paths in one process.
pytestmark = pytest.mark.skipif(bool(os.environ.get("PATHTRIE_SANITIZE")),
                                reason="Dask's processes end with live threads")

import _pathtrie  # noqa: E402
from pathtrie.cluster.connection import QUIET  # noqa: E402
from model import first_mentions, stored_names  # noqa: E402
from pathtrie import _native  # noqa: E402
from pathtrie.cluster.job import short_directories, short_prefixes  # noqa: E402
from pathtrie.cluster.keys import head  # noqa: E402
from test_cli import TOOL, lines  # noqa: E402

# Lines whose first components the trie normalises or keeps as they are.
AWKWARD = [
    b"/", b"//", b"/.", b"./", b".", b"", b"..", b"/..", b"a/../b", b"a//b/", b"./a/./b",
    b"/./x/y/z", b"//x//y", b"x/.", b"x/./", b"x/..", b"\xff\xfe/n", b"back\\slash/x/y",
    b"/x/y", b"x", b".hidden/x", b"x/y/.", b"x/y/./..",
]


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


@pytest.mark.parametrize("depth", [1, 2, 3])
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


@pytest.fixture(scope="module")
def scheduler():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, **QUIET) as cluster:
        yield cluster.scheduler_address


def run(*args, stdin=b"", ok=True):
    result = subprocess.run([*TOOL, *map(str, args)], input=stdin,
                            capture_output=True, timeout=300)
    if ok:
        assert (result.returncode, result.stderr) == (0, b""), result
    return result


@pytest.mark.parametrize("flags", [
    (), ("--sorted",), ("--count",), ("-z",), ("-z", "--sorted"), ("--order", "trie"),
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
    if "--count" in flags or "--sorted" in flags:
        assert shared == alone
    else:
        printed = lines(shared, separator)
        assert len(printed) == len(set(printed))
        assert set(printed) == set(lines(alone, separator))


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
FINE_SHARDS = [sys.executable, "-c", "import sys; from pathtrie.cluster import planning; "
               "planning.PART = 1 << 12; from pathtrie.cli import main; sys.exit(main())"]


@pytest.mark.parametrize("flags", [(), ("--sorted",), ("--count",)])
def test_several_shards_per_worker_print_the_same(scheduler, tmp_path, flags):
    listing = tmp_path / "listing"
    listing.write_bytes(b"\n".join(LISTINGS["several-roots"]) + b"\n")
    alone = run(*flags, listing).stdout
    shared = subprocess.run([*FINE_SHARDS, "--scheduler", scheduler, *flags, str(listing)],
                            capture_output=True, timeout=300)
    assert (shared.returncode, shared.stderr) == (0, b""), shared
    if flags:
        assert shared.stdout == alone
    else:
        printed = lines(shared.stdout, b"\n")
        assert len(printed) == len(set(printed)) and set(printed) == set(lines(alone, b"\n"))


def later(seconds: float, value: bytes) -> bytes:
    time.sleep(seconds)
    if not value:
        raise ValueError("no part")
    return value


@pytest.mark.parametrize("delays, values, handed", [
    # The first part finishes last; the others wait for it.
    ((1.0, 0, 0), (b"a", b"b", b"c"), [b"a", b"b", b"c"]),
    # A later part fails before the first is in: the run fails before it
    # writes anything.
    ((2.0, 0, 0), (b"a", b"b", b""), [ValueError]),
])
def test_parts_are_handed_over_in_order_and_a_failure_at_once(scheduler, delays, values,
                                                              handed):
    from pathtrie.cluster.fetching import Fetched
    with distributed.Client(scheduler, timeout="20s") as client:
        futures = [client.submit(later, delay, value, pure=False)
                   for delay, value in zip(delays, values)]
        fetched = Fetched(futures, ahead=len(futures))
        got: list[object] = []
        try:
            while len(got) < len(handed):
                try:
                    got.append(bytes(fetched.next()))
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
    assert written.startswith(before)
    if "--sorted" in flags:
        assert written[len(before):] == alone
    else:
        printed = lines(written[len(before):], separator)
        assert len(printed) == len(set(printed))
        assert set(printed) == set(lines(alone, separator))


def test_unreadable_input_is_named_and_nothing_is_printed(scheduler, tmp_path):
    good = tmp_path / "good"
    good.write_bytes(b"a/b\n")
    result = run("--scheduler", scheduler, good, tmp_path / "missing", ok=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == (b"unique-paths: cannot read '%s': No such file or directory\n"
                             % os.fsencode(tmp_path / "missing"))


def test_its_own_local_cluster(tmp_path):
    data = b"\n".join(LISTINGS["several-roots"])
    assert run("--workers", 2, "--count", stdin=data).stdout == run("--count", stdin=data).stdout


class DieOnShard(distributed.WorkerPlugin):
    """Ends the worker's process as soon as it starts building a shard."""

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("build_shard"):
            os._exit(1)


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
