"""Deep and wide extremes: trees that would exhaust a native stack walked
recursively, and sizes far beyond everyday listings.

Each case runs in a fresh interpreter, so a crash fails its test instead of
ending the run. Children print how long their work took; see the figures with
`dev/test tests/test_deep.py -rP`. No time is asserted.
"""

import os
import textwrap

import pytest

from support import run_child

MILLION = 1_000_000

# Prepended to every child: a clock that prints what it measured.
PRELUDE = """
import contextlib, sys, time, weakref
import _pathtrie

@contextlib.contextmanager
def timed(label):
    start = time.perf_counter()
    yield
    print(f"{label}: {time.perf_counter() - start:.3f} s")
"""


def run_case(code: str) -> str:
    result = run_child(PRELUDE + textwrap.dedent(code))
    print(result.stdout, end="")
    return result.stdout


def test_million_component_path_inserts_clears_and_dies():
    run_case("""
        trie = _pathtrie.PathTrie()
        with timed("insert 10^6 components"):
            trie.insert("c/" * 1_000_000)
        with timed("clear 10^6 nodes"):
            trie.clear()
        assert trie.get_all_unique_paths() == []
        trie.insert("/" + "d/" * 1_000_000)
        with timed("dealloc 10^6 nodes"):
            del trie
    """)


# How the walk over a million-node chain ends: the trie's last name dropped
# (the iterator alone keeps it), cleared under the iterator, or grown.
@pytest.mark.parametrize(
    ("action", "next_step"),
    [
        ("trie = None", "'c/c/c/c'"),
        ("trie.clear()", "RuntimeError"),
        ("trie.insert('c/x')", "RuntimeError"),
    ],
)
def test_million_component_trie_while_an_iterator_holds_it(action, next_step):
    run_case(f"""
        trie = _pathtrie.PathTrie()
        trie.insert("c/" * 1_000_000)
        probe = weakref.ref(trie)
        walk = iter(trie)
        assert [next(walk) for _ in range(3)] == ["c", "c/c", "c/c/c"]
        with timed({action!r}):
            {action}
        try:
            step = next(walk)
        except RuntimeError:
            step = RuntimeError
        assert step == {next_step}, step
        if step is RuntimeError:
            assert next(walk, None) is None
        trie = None
        assert probe() is not None, "the iterator must keep its trie alive"
        with timed("dealloc through the iterator"):
            del walk
        assert probe() is None, "the trie outlived its last iterator"
    """)


# Chains of a million levels whose resolved strings stay short, so walking
# them to the end costs time, not memory: (path, yielded count, strings seen).
PARENT_CHAINS = [
    pytest.param('"../" * 1_000_000', MILLION, {"/"}, id="parent-names"),
    pytest.param('"/" + "../" * 1_000_000', MILLION + 1, {"/"}, id="absolute-parent-names"),
    pytest.param('"a/../" * 500_000', MILLION, {"a", "/", "/a"}, id="down-and-up"),
]


@pytest.mark.parametrize(("path", "count", "strings"), PARENT_CHAINS)
def test_million_parent_names_iterate_to_the_end(path, count, strings):
    run_case(f"""
        trie = _pathtrie.PathTrie()
        trie.insert({path})
        seen, walked = set(), 0
        with timed("iterate a 10^6-level chain"):
            for string in trie:
                walked += 1
                seen.add(string)
        assert (walked, seen) == ({count}, {strings!r}), (walked, seen)
        with timed("dealloc"):
            del trie
    """)


@pytest.mark.skipif(bool(os.environ.get("PATHTRIE_SANITIZE")),
                    reason="ASan's quarantine keeps every freed str's memory resident")
def test_climbing_a_deep_chain_takes_memory_in_step_with_its_depth():
    # Each ".." once kept a copy of the path above it: the walk of this chain
    # of 20,000 names and as many ".." grew by 384 MB, where its depth and
    # its longest path take about 3 MB.
    run_case("""
        n = 20_000
        def peak():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))

        trie = _pathtrie.PathTrie()
        trie.insert("/".join(["a"] * n + [".."] * n))
        chain = "a/" * n
        depths = [*range(1, n + 1), *range(n - 1, 0, -1)]
        before = peak()
        with timed("iterate up and down a 20,000-level chain"):
            wrong = [depth for path, depth in zip(trie, [*depths, 0], strict=True)
                     if path != (chain[:2 * depth - 1] if depth else "/")]
        grown = peak() - before
        print(f"peak memory grew {grown / 2**20:.1f} MB")
        assert wrong == []
        assert grown < 64 << 20
    """)


def test_deep_chain_on_a_small_native_stack():
    # A recursive walk of 8000 levels needs far more than 128 KiB of stack;
    # the whole life of the trie runs on that thread. The stack is no
    # smaller because CPython 3.14 defers freeing containers when little
    # stack is left (below about 96 KiB in the release build, 192 KiB in
    # the debug one), and on a thread that ends they are never freed, which
    # LeakSanitizer reports.
    run_case("""
        import threading

        DEPTH = 8000
        outcome = []

        def work():
            trie = _pathtrie.PathTrie()
            trie.insert("/".join(["n"] * DEPTH))
            with timed("list an 8000-level chain"):
                listing = trie.get_all_unique_paths()
            walk, walked = iter(trie), 0
            with timed("iterate an 8000-level chain"):
                for _ in walk:
                    walked += 1
            trie.clear()
            trie.insert("m/" * DEPTH)
            del trie, walk
            outcome.append((len(listing), listing[-1] == "/".join(["n"] * DEPTH), walked))

        threading.stack_size(128 * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        assert outcome == [(DEPTH, True, DEPTH)], outcome
    """)


def test_million_level_chain_freed_on_a_small_native_stack():
    run_case("""
        import threading

        done = []

        def work():
            trie = _pathtrie.PathTrie()
            trie.insert("c/" * 1_000_000)
            walk = iter(trie)
            next(walk)
            with timed("clear 10^6 nodes on a 128 KiB stack"):
                trie.clear()
            trie.insert("/" + "d/" * 1_000_000)
            with timed("dealloc 10^6 nodes on a 128 KiB stack"):
                del trie, walk
            done.append(True)

        threading.stack_size(128 * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        assert done == [True]
    """)


@pytest.mark.parametrize("parent", ["r/", "/"], ids=["under-a-name", "under-root"])
def test_million_children_under_one_node(parent):
    run_case(f"""
        N = 1_000_000
        parent = {parent!r}
        trie = _pathtrie.PathTrie()
        with timed("insert 10^6 siblings"):
            for i in range(N):
                trie.insert(f"{{parent}}{{i}}")
        with timed("list 10^6 siblings"):
            listing = trie.get_all_unique_paths()
        head = parent.rstrip("/") or "/"
        children = {{f"{{parent}}{{i}}" for i in range(N)}}
        assert listing[0] == head and len(listing) == N + 1
        assert set(listing[1:]) == children
        with timed("iterate 10^6 siblings"):
            walked = list(trie)
        assert walked == listing
        with timed("clear 10^6 siblings"):
            trie.clear()
        assert list(trie) == []
    """)


# One component of 10^7 bytes, alone and in company: (insert expression,
# the listing or the exception it raises, what iteration yields in order).
HUGE_COMPONENTS = [
    pytest.param("big", "[big]", "[big]", id="alone"),
    pytest.param('"/" + big + "/.."', '["/", "/" + big, "/" + big + "/.."]',
                 '["/", "/" + big, "/"]', id="absolute-then-parent"),
    pytest.param('big + "/" + big', '[big, big + "/" + big]', '[big, big + "/" + big]',
                 id="twice-in-a-row"),
    pytest.param("big.encode() + b'\\xff'", "UnicodeDecodeError", "[UnicodeDecodeError]",
                 id="invalid-utf8-tail"),
    pytest.param("bytearray(big.encode()) + b'/\\xc3'", "UnicodeDecodeError",
                 "[big, UnicodeDecodeError]", id="truncated-utf8-child"),
]


@pytest.mark.parametrize(("path", "listing", "walk"), HUGE_COMPONENTS)
def test_ten_million_byte_component(path, listing, walk):
    run_case(f"""
        big = "x" * 10_000_000
        trie = _pathtrie.PathTrie()
        with timed("insert a 10^7-byte component"):
            trie.insert({path})
        try:
            with timed("list"):
                got = trie.get_all_unique_paths()
        except UnicodeDecodeError:
            got = UnicodeDecodeError
        assert got == {listing}
        walked, it = [], iter(trie)
        with timed("iterate"):
            while True:
                try:
                    walked.append(next(it))
                except UnicodeDecodeError:
                    walked.append(UnicodeDecodeError)
                except StopIteration:
                    break
        assert walked == {walk}
    """)
