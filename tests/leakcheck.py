"""Repeats every operation of the modules, failing ones included, and measures
whether the interpreter's memory stays flat.

    python tests/leakcheck.py [CYCLES]

prints one JSON object of figures and exits 1 when a delta is over its
tolerance. tests/test_leaks.py runs it in a child; dev/leakcheck runs it on
the release and on the debug interpreter, where sys.gettotalrefcount counts
every reference. Not collected by pytest (no test_ prefix).

The first WARM_UP cycles fill the interpreter's caches and free lists; the
deltas are from the end of the warm-up to the end of the run, taken after a
full collection. One object, reference or node leaked per cycle would cost
CYCLES blocks, references or far more than a MiB, so the tolerances below
sit well above the noise and far below any per-cycle leak.
"""

from __future__ import annotations

import gc
import json
import os
import pathlib
import sys

import _pathtrie
import pathtrie
from pathtrie import _native

CYCLES = 100_000
WARM_UP = 10_000
TOLERANCE = {
    "blocks": 1_000,  # sys.getallocatedblocks()
    "references": 1_000,  # sys.gettotalrefcount(), debug interpreter only
    "rss_kib": 4_096,  # resident set, /proc/self/statm
    "descriptors": 0,  # open in this process, /proc/self/fd
}

PATHS = ["/usr/lib/python3.14/os.py", b"/usr/lib/../share/./x", bytearray(b"rel/a/b"),
         "ü/名前/..", "..", ".", "", "//", "a/b/c/d/e/f"]


class TiedTrie(_pathtrie.PathTrie):
    """A trie that can hold its own iterator: a cycle only the collector frees."""


def one_cycle(i: int) -> None:
    trie = _pathtrie.PathTrie()
    for path in PATHS:
        trie.insert(path)
    trie.insert(f"n/{i % 97}")
    assert sum(1 for _ in trie) == len(trie.get_all_unique_paths())

    # A walk that the trie's change stops.
    walk = iter(trie)
    next(walk)
    trie.insert(f"new/{i}")
    try:
        next(walk)
    except RuntimeError:
        pass

    # Every failure the module raises, so that no error path keeps anything.
    for refused in (None, "lone \ud800", memoryview(b"a")):
        try:
            trie.insert(refused)
        except TypeError:
            pass
    # insert's roads: a bound method held, the method taken from the class,
    # a call handed on to the library's function, and its refusals there.
    held = trie.insert
    held(f"held/{i % 89}")
    _pathtrie.PathTrie.insert(trie, b"class/taken")
    trie.insert(path=bytearray(b"by/keyword"))
    for args in ((None, "a"), (), (walk, "a")):
        try:
            _pathtrie.PathTrie.insert(*args)
        except TypeError:
            pass
    other = _pathtrie.PathTrie()
    other.insert(b"ok/\xff/x")
    try:
        other.get_all_unique_paths()
    except UnicodeDecodeError:
        pass
    undecodable = 0
    steps = iter(other)
    while True:
        try:
            next(steps)
        except UnicodeDecodeError:
            undecodable += 1
        except StopIteration:
            break
    assert undecodable == 2

    # Refused mixes of the two classes.
    try:
        other.__class__ = _pathtrie.PathTrieIterator
    except TypeError:
        pass
    try:
        type("Both", (_pathtrie.PathTrie, _pathtrie.PathTrieIterator), {})
    except TypeError:
        pass

    # A trie and its iterator in a cycle, left to the collector.
    tied = TiedTrie()
    tied.insert(f"tied/{i}")
    tied.walk = iter(tied)
    next(tied.walk)

    # A walk that outlives the trie's last name.
    trie.clear()
    trie.insert("after/clear")
    walk = iter(trie)
    next(walk)
    del trie
    for _ in walk:
        pass

    if i % NATIVE_EVERY == 0:
        native_cycle(i)


# The native road's calls cost some 60 us each (two fresh 1 MiB buffers and
# pipes), ten times a cycle of the rest, so they run every so many cycles:
# one object or block leaked per call would still cost several times the
# tolerance over CYCLES.
NATIVE_EVERY = 16
NATIVE_LINES = b"/usr/lib/x\nsrc/a\\b/\xff\nrel/../c\n\nlast"
DEV_NULL = os.open(os.devnull, os.O_WRONLY)
DEV_FULL = os.open("/dev/full", os.O_WRONLY)
ROOT = os.open("/", os.O_RDONLY)


def piped(data: bytes) -> int:
    """The read end of a pipe that holds data and then ends."""
    source, feed = os.pipe()
    os.write(feed, data)
    os.close(feed)
    return source


def refusing_progress(read: int, printed: int | None, writing: bool) -> None:
    if printed is not None:
        raise RuntimeError("stopped")


def interrupting_progress(read: int, printed: int | None, writing: bool) -> None:
    if printed is not None:
        raise KeyboardInterrupt


def native_cycle(i: int) -> None:
    """Every road of the command's native module, failing ones included."""
    for job in ("listing", "sorted", "count"):
        sources = [piped(NATIVE_LINES), piped(b"n/%d\n" % (i % 97))]
        try:
            _native.write_unique_paths(sources, DEV_NULL, separator=b"\n", job=job,
                                       progress=lambda read, printed, writing: None)
        finally:
            for source in sources:
                os.close(source)
    # A path is opened at its turn and closed once read, however its
    # reading ends: the descriptors are counted.
    _native.write_unique_paths([os.fsencode(__file__)], DEV_NULL, separator=b"\n", job="count")
    for output, inputs, job, progress, failure in (
        (DEV_NULL, [ROOT], "listing", None, _native.ReadError),
        (DEV_NULL, [b"/"], "listing", None, _native.ReadError),
        (DEV_NULL, [b"/no/such/file"], "count", None, _native.ReadError),
        (DEV_NULL, ["not bytes"], "count", None, TypeError),
        (DEV_NULL, [os.fsencode(__file__)], "sorted", interrupting_progress, _native.Interrupted),
        (DEV_FULL, [], "count", None, _native.WriteError),
        (DEV_NULL, [], "sideways", None, ValueError),
        (DEV_NULL, [], "sorted", refusing_progress, RuntimeError),
    ):
        try:
            _native.write_unique_paths(inputs, output, separator=b"\n", job=job, progress=progress)
        except failure:
            pass
    parts, keys, short = _native.cut_lines(NATIVE_LINES, separator=b"\n", depth=2, shards=3)
    _native.cut_lines(NATIVE_LINES, separator=b"\n", depth=1, shards=0, bounds=[b"m"])
    for job in ("listing", "sorted", "count"):
        _native.listing_of([*parts, keys, short], separator=b"\n", job=job,  # type: ignore[call-overload]
                           shallowest=i % 3)
        # On threads, as a worker with threads to spare builds a shard.
        _native.listing_of([*parts, keys, short], separator=b"\n", job=job,  # type: ignore[call-overload]
                           shallowest=i % 3, jobs=3, threading_from=1)
    placed, _, _ = _native.cut_lines_in_order(NATIVE_LINES, separator=b"\n", depth=1, shards=1, task=0)
    _native.prints_in_order(placed, separator=b"\n", shallowest=1, chunk_bytes=64, jobs=3,
                            threading_from=1)
    try:
        _native.listing_of([b"a", "not bytes"], separator=b"\n", job="count")  # type: ignore[list-item]
    except TypeError:
        pass
    unique_paths_cycle(i)


FACE_TEXT = ["/usr/lib/x", "src/a\\b/", "rel/../c", "", "./dot//ted/", "caf\xe9/x"]


class BytesPath:
    def __fspath__(self) -> bytes:
        return b"caf\xe9/x"


def unique_paths_cycle(i: int) -> None:
    """pathtrie.unique_paths in every order and on every kind of path, its
    failures included."""
    text = [*FACE_TEXT, f"n/{i % 97}", pathlib.PurePath(f"p/{i % 89}")]
    data = [path.encode() for path in FACE_TEXT] + [bytearray(b"\xff/%d" % (i % 97))]
    for order in ("input", "sorted", "trie"):
        pathtrie.unique_paths(text, order=order, dirs=i % 2 == 0, max_depth=None if i % 3 else 1)
        pathtrie.unique_paths(iter(data), order=order, jobs=1)
    for paths, failure in (
        (["a", b"b"], TypeError),
        (["a", "\udce9"], UnicodeEncodeError),
        ([BytesPath()], UnicodeDecodeError),
        ((path if path != "" else 1 for path in FACE_TEXT), TypeError),
    ):
        try:
            pathtrie.unique_paths(paths)  # type: ignore[call-overload]
        except failure:
            pass


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE") // 1024


def snapshot() -> dict[str, int]:
    gc.collect()
    figures = {"blocks": sys.getallocatedblocks(), "rss_kib": resident_kib(),
               "descriptors": len(os.listdir("/proc/self/fd"))}
    if hasattr(sys, "gettotalrefcount"):
        figures["references"] = sys.gettotalrefcount()
    return figures


def measure(cycles: int = CYCLES, warm_up: int = WARM_UP) -> dict:
    for i in range(warm_up):
        one_cycle(i)
    before = snapshot()
    for i in range(cycles):
        one_cycle(i)
    after = snapshot()
    deltas = {name: after[name] - before[name] for name in before}
    return {
        "cycles": cycles,
        "interpreter": "debug" if hasattr(sys, "gettotalrefcount") else "release",
        "before": before,
        "deltas": deltas,
        "tolerance": {name: TOLERANCE[name] for name in deltas},
        "over": sorted(name for name in deltas if deltas[name] > TOLERANCE[name]),
    }


def main() -> int:
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else CYCLES
    figures = measure(cycles)
    print(json.dumps(figures))
    return 1 if figures["over"] else 0


if __name__ == "__main__":
    sys.exit(main())
