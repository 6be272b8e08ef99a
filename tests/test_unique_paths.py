"""pathtrie.unique_paths: the main job from Python in one call, held to the
plain model of the input order (the command's), to byte order and to the
module's own listing for the trie order, and to the command's own lines;
its kinds of path, its errors, its lock."""

from __future__ import annotations

import os
import pathlib
import random
import sys
import threading
import time

import pytest

import _pathtrie
import pathtrie
from pathtrie import _native
from model import first_mentions
from pathtrie.cpus import usable_cpus as pathtrie_cpus
from support import run_child, run_mypy

ORDERS = ("input", "sorted", "trie")

SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE"))


def module_listing(paths: list[bytes]) -> list[bytes]:
    trie = _pathtrie.PathTrie()
    for path in paths:
        trie.insert(path)
    return [path.encode() for path in trie.get_all_unique_paths()]


def expected(paths: list[bytes], order: str, dirs: bool, max_depth: int | None) -> list[bytes]:
    lines = first_mentions(paths, dirs=dirs, max_depth=max_depth)
    if order == "sorted":
        return sorted(lines)
    if order == "trie":
        # What the module lists for the very same paths, the others left out.
        kept = set(lines)
        return [path for path in module_listing(paths) if path in kept]
    return lines


# The splitting rules' edge cases, a name below a leaf that came first, a
# trailing "/" on a leaf, and names the shell would quote; then paths long
# enough to be told spelled or not eight bytes at a time, with an empty or
# "." name on either side of where two of those words meet.
EDGES = [b"src/pkg/mod.py", b"src/pkg/__init__.py", b"/usr/lib/x", b"src/../README", b"./a//b/",
         b"/", b"", b".", b"./", b"a", b"a/c", b"x/y/", b"//z", b"back\\slash/n\\1", b"sp ace/t\tab",
         b"b", b"b/d/e", b"/usr", b"deep/1/2/3/4/5",
         b"abcdef//ghijkl", b"abcdefg//hijkl", b"abcdefgh//ijkl", b"0123456/./x/yy", b"012345/./x/yyy",
         b"0123456789/.", b"0123456789/./", b"/home/u/.config/app", b"/abcdefg//h", b"long/name/.dot"]

CHOICES = [(dirs, depth) for dirs in (False, True) for depth in (None, 0, 1, 2)]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dirs, max_depth", CHOICES)
@pytest.mark.parametrize("form", [bytes, str])
def test_every_order_and_choice_against_the_model(order, dirs, max_depth, form):
    paths = [path if form is bytes else path.decode() for path in EDGES]
    got = pathtrie.unique_paths(paths, order=order, dirs=dirs, max_depth=max_depth)
    want = expected(EDGES, order, dirs, max_depth)
    assert got == [line if form is bytes else line.decode() for line in want]
    assert all(type(line) is form for line in got)


@pytest.mark.parametrize("order, job", [("input", "input"), ("sorted", "sorted"), ("trie", "listing")])
@pytest.mark.parametrize("dirs, max_depth", CHOICES)
def test_the_commands_own_lines(tmp_path, order, job, dirs, max_depth):
    # The command's native road on the same bytes, one NUL-ended line each.
    paths = EDGES + random_tree(3, 2_000)
    listing = tmp_path / "listing"
    listing.write_bytes(b"".join(path + b"\0" for path in paths))
    written = tmp_path / "written"
    with open(listing, "rb") as source, open(written, "wb") as out:
        _native.write_unique_paths([source.fileno()], out.fileno(), separator=b"\0", job=job,
                                   directories=dirs, max_depth=max_depth)
    assert pathtrie.unique_paths(paths, order=order, dirs=dirs, max_depth=max_depth) == \
        written.read_bytes().split(b"\0")[:-1]


def random_tree(seed: int, count: int) -> list[bytes]:
    """Wide directories (each map grows and rehashes many times) and files
    that come before directories of the same name's siblings: the order
    trie's sibling sequence differs from that of the directories alone."""
    rng = random.Random(seed)
    paths = []
    for _ in range(count):
        depth = rng.randint(1, 5)
        names = [f"n{rng.randint(0, 40 if level == 0 else 6)}".encode() for level in range(depth)]
        path = b"/".join(names)
        paths.append(b"/" + path if rng.random() < 0.2 else path + (b"/" if rng.random() < 0.05 else b""))
    return paths


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("dirs, max_depth", CHOICES)
def test_random_trees_in_every_order(seed, dirs, max_depth):
    paths = random_tree(seed, 3_000)
    for order in ORDERS:
        assert pathtrie.unique_paths(paths, order=order, dirs=dirs, max_depth=max_depth) == \
            expected(paths, order, dirs, max_depth), order


@pytest.fixture(scope="module")
def large() -> list[bytes]:
    """Enough paths for the engine to start threads on them, a few with the
    bytes a listing's lines end in inside their names."""
    rng = random.Random(5)
    paths = [f"d{rng.randint(0, 300)}/e{rng.randint(0, 300)}/f{index % 700_000}".encode()
             for index in range(1_100_000)]
    paths[10] = b"d1/new\nline/x"
    paths[600_000] = b"d2/nul\0/y\n"
    return paths


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dirs, max_depth", [(False, None), (True, None), (False, 2), (True, 1)])
def test_threads_give_one_threads_lines(large, order, dirs, max_depth):
    one = pathtrie.unique_paths(large, order=order, dirs=dirs, max_depth=max_depth, jobs=1)
    if order == "input":
        assert one == first_mentions(large, dirs=dirs, max_depth=max_depth)
    for jobs in (3, 64):
        assert pathtrie.unique_paths(large, order=order, dirs=dirs, max_depth=max_depth,
                                     jobs=jobs) == one, jobs


@pytest.fixture(scope="module")
def large_spelt() -> list[str]:
    """Paths enough for threads, the same names coming back in every run of
    them, with paths spelled otherwise (empty and "." names, a trailing
    "/") and names that are not ASCII among them."""
    rng = random.Random(7)
    odd = ["d{}//e{}/./g{}/", "./d{}/e{}/h{}", "/d{}/é{}/ü{}", "d{}/e{}/€{}/.", "d{}/e{}/f{}/"]
    paths = [f"d{rng.randint(0, 200)}/e{rng.randint(0, 50)}/f{index % 500_000}" for index in range(1_100_000)]
    for index in range(0, len(paths), 997):
        paths[index] = odd[index % len(odd)].format(rng.randint(0, 200), rng.randint(0, 50), index % 5_000)
    return paths


@pytest.mark.parametrize("dirs, max_depth", [(False, None), (True, None), (False, 2), (True, 1)])
def test_the_input_order_on_threads_against_the_model_and_the_trie(large_spelt, dirs, max_depth):
    # The input order finds its prefixes in sets, by runs of the paths on
    # threads; the trie's byte order on one thread has the same ones.
    got = pathtrie.unique_paths(large_spelt, dirs=dirs, max_depth=max_depth, jobs=5)
    encoded = [path.encode() for path in large_spelt]
    assert [line.encode() for line in got] == first_mentions(encoded, dirs=dirs, max_depth=max_depth)
    assert pathtrie.unique_paths(large_spelt, dirs=dirs, max_depth=max_depth, jobs=1) == got
    assert sorted(got, key=str.encode) == pathtrie.unique_paths(
        large_spelt, order="sorted", dirs=dirs, max_depth=max_depth, jobs=1)


@pytest.mark.parametrize("count", [200_000, None])
def test_the_input_order_builds_on_threads(large, count):
    # The engine's threads are the process's while the call runs without
    # the lock: fewer than asked for means the input order lost its road
    # (a fifth of a million paths is worth threads: no plan to make).
    paths = large[:count]
    jobs = min(4, pathtrie_cpus())
    if jobs < 2:
        pytest.skip("one CPU: no threads to start")
    tasks = lambda: len(os.listdir("/proc/self/task"))  # noqa: E731
    before = tasks()
    most = before
    done = threading.Event()

    def watch() -> None:
        nonlocal most
        while not done.is_set():
            most = max(most, tasks())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        pathtrie.unique_paths(paths, jobs=jobs)
    finally:
        done.set()
        watcher.join()
    assert most >= before + 1 + jobs


NOT_UTF8 = [b"caf\xe9/men\xfc", b"caf\xe9/x", b"\xff", b"ok/\xc3\xa9"]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("form", [bytes, bytearray])
def test_bytes_that_are_not_utf8_come_back_as_they_went_in(order, form):
    got = pathtrie.unique_paths([form(path) for path in NOT_UTF8], order=order)
    assert all(type(line) is bytes for line in got)
    assert sorted(got) == sorted(first_mentions(NOT_UTF8))
    if order == "input":
        assert got == first_mentions(NOT_UTF8)


class Path:
    def __init__(self, path: str | bytes) -> None:
        self.path = path

    def __fspath__(self) -> str | bytes:
        return self.path


class Text(str):
    pass


@pytest.mark.parametrize("paths, lines", [
    ([pathlib.PurePosixPath("a/b"), "a/c"], ["a", "a/b", "a/c"]),
    ([Path("a/b"), Path(b"a/\xc3\xa9")], ["a", "a/b", "a/\xe9"]),
    # A subclass's bytes count, the list holds plain str.
    ([Text("t/u")], ["t", "t/u"]),
    ([bytearray(b"a/b"), b"a"], [b"a", b"a/b"]),
    (iter(["g/h", "g"]), ["g", "g/h"]),
    ((path for path in ["é/ü", "é/ü/../x"]), ["é", "é/ü", "é/ü/..", "é/ü/../x"]),
    ([], []),
    (iter(()), []),
    (["", ".", "./", "//"], ["/"]),
])
def test_kinds_of_path_and_of_iterable(paths, lines):
    got = pathtrie.unique_paths(paths)
    assert got == lines
    assert [type(line) for line in got] == [type(line) for line in lines]


def test_a_path_printed_whole_is_the_callers_own_object():
    # No new object for most lines of a listing: its files. Paths spelled
    # otherwise come first: taken for spelled, they would leave the lines
    # after them unplaced.
    respelled = ["abcdefg//hijkl", "0123456789/.", "0123456/./x/yy", "ab/"]
    paths = ["src/pkg/mod.py", "src/pkg/__init__.py", "/home/u/.config/app", "x"]
    got = pathtrie.unique_paths(respelled + paths)
    assert [line for line in got if any(line is path for path in paths)] == paths
    named = [b"src/a.c", bytearray(b"src/b.c")]
    assert pathtrie.unique_paths(named)[1] is named[0]


def test_a_bytearray_changed_after_the_call_changes_nothing():
    path = bytearray(b"a/b")
    got = pathtrie.unique_paths([path])
    path[0:1] = b"z"
    assert got == [b"a", b"a/b"]


def failing_paths():
    yield "a/b"
    raise LookupError("from the iterable")


class BadFspath:
    def __fspath__(self):
        return 3


@pytest.mark.parametrize("paths, error, match", [
    (["a", "b", b"c"], TypeError, r"^unique_paths: path 2 is bytes, but the paths before it are str "),
    ([b"a", pathlib.PurePath("b")], TypeError, r"^unique_paths: path 1 is \w*PurePosixPath, but the paths before it "
                                               r"are bytes or bytearray"),
    ([bytearray(b"a"), "b"], TypeError, r"path 1 is str, but the paths before it are bytes"),
    (["a", 7], TypeError, r"^unique_paths: path 1 is int, not str, bytes, bytearray or os.PathLike$"),
    (["a", memoryview(b"b")], TypeError, r"path 1 is memoryview"),
    (["a", BadFspath()], TypeError, r"__fspath__"),
    ("a/b", TypeError, r"^unique_paths: paths must be an iterable of paths, not one str \(put it in a list\)$"),
    (b"a/b", TypeError, r"not one bytes"),
    (12, TypeError, r"^unique_paths: paths must be an iterable of paths, not int$"),
    (failing_paths(), LookupError, r"^from the iterable$"),
])
def test_paths_refused(paths, error, match):
    with pytest.raises(error, match=match):
        pathtrie.unique_paths(paths)


def test_a_str_without_utf8_names_its_place_and_character():
    with pytest.raises(UnicodeEncodeError) as caught:
        pathtrie.unique_paths(["a", "b", "ok/\udce9x"])
    error = caught.value
    assert (error.object, error.start, error.end) == ("ok/\udce9x", 3, 4)
    assert "surrogates not allowed in path 2 given to unique_paths" in str(error)


@pytest.mark.parametrize("order, named", [
    ("input", r"in the prefix b'caf\\xe9' of path 1 "),
    ("sorted", r"in the prefix b'caf\\xe9' "),
    ("trie", r"in the prefix b'caf\\xe9' "),
])
def test_a_str_result_of_bytes_that_are_not_utf8_names_the_prefix(order, named):
    with pytest.raises(UnicodeDecodeError, match=named) as caught:
        pathtrie.unique_paths(["a", Path(b"caf\xe9/x")], order=order)
    assert (caught.value.object, caught.value.start) == (b"caf\xe9", 3)


@pytest.mark.parametrize("options, error, match", [
    ({"order": "trie-order"}, ValueError, r"^unique_paths: order must be 'input', 'sorted' or 'trie', not trie-order$"),
    ({"max_depth": -1}, ValueError, r"^unique_paths: max_depth must be at least 0, not -1$"),
    ({"max_depth": True}, TypeError, r"max_depth must be None or an int, not bool"),
    ({"max_depth": "2"}, TypeError, r"max_depth must be None or an int, not str"),
    ({"jobs": 0}, ValueError, r"^unique_paths: jobs must be at least 1, not 0$"),
    ({"jobs": 2.0}, TypeError, r"jobs must be None or an int, not float"),
])
def test_options_refused(options, error, match):
    with pytest.raises(error, match=match):
        pathtrie.unique_paths(["a/b"], **options)


def test_huge_counts_mean_no_limit():
    paths = ["a/b/c", "/d/e"]
    assert pathtrie.unique_paths(paths, max_depth=2**70, jobs=2**70) == pathtrie.unique_paths(paths)


def test_importing_the_package_loads_no_native_code():
    result = run_child("""
        import sys
        import pathtrie
        print(" ".join(sorted(sys.modules)))
    """)
    loaded = set(result.stdout.split())
    assert loaded & {"pathtrie._native", "_pathtrie", "typing", "pathtrie.cpus"} == set()


def test_other_threads_run_while_it_builds():
    paths = [f"d{index % 997}/e{index % 89}/f{index}" for index in range(400_000)]
    ticks = 0
    started = threading.Event()
    done = threading.Event()

    def tick() -> None:
        nonlocal ticks
        started.set()
        while not done.is_set():
            ticks += 1
            time.sleep(0.0005)

    interval = sys.getswitchinterval()
    # No forced switches: the ticker runs only where this thread lets the lock go.
    sys.setswitchinterval(1000)
    ticker = threading.Thread(target=tick)
    try:
        ticker.start()
        started.wait()
        before = ticks
        pathtrie.unique_paths(paths, jobs=1)
        during = ticks - before
    finally:
        done.set()
        sys.setswitchinterval(interval)
        ticker.join()
    assert during > 0


def test_a_signal_ends_a_long_call():
    result = run_child("""
        import signal
        import pathtrie

        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop

        paths = [f"d{index % 1009}/e{index % 83}/f{index}" for index in range(3_000_000)]
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        try:
            pathtrie.unique_paths(paths)
        except Stop:
            print("stopped")
        print(pathtrie.unique_paths(["a/b"]))
    """)
    assert result.stdout.split("\n")[:2] == ["stopped", "['a', 'a/b']"]


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit allows")
def test_running_out_of_memory_is_a_memory_error_and_nothing_more():
    result = run_child("""
        import resource
        import pathtrie

        # Twenty million names in one path: gigabytes of trie from 40 MB.
        path = "a/" * 20_000_000
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), hard))
        try:
            pathtrie.unique_paths([path], jobs=1)
        except MemoryError as error:
            print(type(error).__name__, error)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(pathtrie.unique_paths(["a/b"]))
    """)
    assert result.stdout.split("\n")[:2] == [
        "MemoryError unique_paths: out of memory for the prefixes of the paths given", "['a', 'a/b']"]


TYPED_USE = '''
import pathlib
from pathtrie import unique_paths

reveal_type(unique_paths(["a/b"]))
reveal_type(unique_paths([pathlib.Path("a")], order="sorted", dirs=True, max_depth=2, jobs=4))
named: list[bytes | bytearray] = [b"a", bytearray(b"b")]
reveal_type(unique_paths(iter(named)))
'''

TYPED_MISUSE = '''
from pathtrie import unique_paths

unique_paths(["a", b"b"])
unique_paths(["a"], order="random")
unique_paths(["a"], max_depth="2")
unique_paths(["a"], 1)
'''


def test_the_types_a_caller_sees(tmp_path):
    (tmp_path / "use.py").write_text(TYPED_USE)
    (tmp_path / "misuse.py").write_text(TYPED_MISUSE)
    # The package's annotations name _pathtrie's classes, whose stub is
    # beside the bindings.
    sources = pathlib.Path(__file__).parent.parent / "src"
    source = os.pathsep.join([str(sources), str(sources / "bindings")])
    used = run_mypy(str(tmp_path / "use.py"), stubs=source)
    revealed = [line.split("Revealed type is ", 1)[1] for line in used.stdout.splitlines()
                if "Revealed type is" in line]
    assert (used.returncode, revealed) == (
        0, ['"list[str]"'] * 2 + ['"list[bytes]"']), used.stdout + used.stderr
    misused = run_mypy(str(tmp_path / "misuse.py"), stubs=source)
    flagged = sorted({int(line.split(":")[1]) for line in misused.stdout.splitlines() if ": error:" in line})
    assert flagged == [4, 5, 6, 7], misused.stdout + misused.stderr
