"""Sibling order, path for path, against a plain reference trie in C++.

The order in which siblings come out is the standard unordered map's own,
which no Python model can know. tests/native/ holds the trie in its
plainest form, a std::unordered_map<std::string, std::unique_ptr<Node>> per
node and recursive walks, built here with the module's own compiler and
standard library: every speed trick of the core must leave the listing and
the walk exactly as that reference gives them for the same inserts.
"""

from __future__ import annotations

import os
import pathlib
import random
import re
import shutil
import subprocess

import pytest

import _pathtrie

NATIVE = pathlib.Path(__file__).parent / "native"

# The sanitizer run preloads its runtime into every child: the compiler and
# the reference are not instrumented, and LeakSanitizer would fail the
# compiler for the memory it never frees by design.
SANITIZER_VARIABLES = {"LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"}


def module_compiler() -> str | None:
    """The compiler the module was built with, so that the reference gets
    the same standard library and with it the same map order."""
    build = os.environ.get("PATHTRIE_BUILD_DIR")
    if build:
        cache = pathlib.Path(build, "CMakeCache.txt").read_text()
        found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache, re.MULTILINE)
        if found:
            return found.group(1)
    return shutil.which(os.environ.get("CXX", "c++"))


@pytest.fixture(scope="session")
def reference_program(tmp_path_factory) -> pathlib.Path:
    compiler = module_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler to build the reference trie with")
    program = tmp_path_factory.mktemp("reference") / "order_reference"
    env = {key: value for key, value in os.environ.items() if key not in SANITIZER_VARIABLES}
    built = subprocess.run(
        [compiler, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", "-o", str(program),
         str(NATIVE / "order_reference.cpp")],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert built.returncode == 0, built.stderr
    return program


Op = tuple  # ("insert", path) | ("clear",) | ("check",)


def reference_walks(program: pathlib.Path, ops: list[Op]) -> list[tuple[list[bytes], list[bytes]]]:
    """(listing, walk) of the reference trie at every "check" of ops."""
    script = bytearray()
    for op in ops:
        if op[0] == "insert":
            path = op[1].encode() if isinstance(op[1], str) else bytes(op[1])
            script += b"i %d\n" % len(path) + path
        elif op[0] == "clear":
            script += b"c\n"
        else:
            script += b"l\nw\n"
    env = {key: value for key, value in os.environ.items() if key not in SANITIZER_VARIABLES}
    ran = subprocess.run([str(program)], input=bytes(script), capture_output=True, env=env,
                         timeout=300)
    assert ran.returncode == 0, ran.stderr.decode(errors="replace")
    out, at = ran.stdout, 0

    def number() -> int:
        nonlocal at
        end = out.index(b"\n", at)
        value = int(out[at:end])
        at = end + 1
        return value

    def paths() -> list[bytes]:
        nonlocal at
        got = []
        for _ in range(number()):
            length = number()
            got.append(out[at:at + length])
            at += length
        return got

    checks = [(paths(), paths()) for op in ops if op[0] == "check"]
    assert at == len(out)
    return checks


def assert_same_order(program: pathlib.Path, ops: list[Op], kind=str) -> _pathtrie.PathTrie:
    """Runs ops on the module (paths passed as kind) and on the reference,
    compares listing and walk exactly at every check, and gives back the
    module's trie."""
    expected = iter(reference_walks(program, ops))
    trie = _pathtrie.PathTrie()
    for number, op in enumerate(ops):
        if op[0] == "insert":
            trie.insert(op[1] if kind is str else kind(op[1].encode()))
        elif op[0] == "clear":
            trie.clear()
        else:
            listing, walk = next(expected)
            assert trie.get_all_unique_paths() == [path.decode() for path in listing], (
                f"listing at op {number}")
            assert list(trie) == [path.decode() for path in walk], f"walk at op {number}"
    return trie


def inserts(paths) -> list[Op]:
    return [("insert", path) for path in paths]


def shuffled(paths, seed: int) -> list:
    paths = list(paths)
    random.Random(seed).shuffle(paths)
    return paths


CHECK = [("check",)]
# Forty siblings take a map through several rehashes (libstdc++ grows its
# buckets at the 1st, 14th and 30th entry), and where an entry lands in
# the enumeration depends on what the map holds then, so the order of
# insertion shows.
FORTY = [f"d/n{i}" for i in range(40)]
# Names of up to fifteen bytes are held in the core's map keys, longer ones
# elsewhere: the hash must be the standard one of the bytes either way.
MIXED = [f"d/{'x' * (i % 20)}{i}" for i in range(40)]
# Paths whose walk differs from the listing: ".." among the siblings and
# below them, at the top, under "/" and deeper.
DOTS = [f"{i}/../n{i % 7}" for i in range(20)] + [f"/a/{i}/../{i}" for i in range(20)] + ["../x"]
UNICODE = [f"é{i}/名前{i % 5}/ü" for i in range(30)] + ["a\0b/c", "a\0c"]

CASES = {
    "forty siblings in order": inserts(FORTY) + CHECK,
    "forty siblings in reverse": inserts(reversed(FORTY)) + CHECK,
    "forty siblings shuffled": inserts(shuffled(FORTY, 1)) + CHECK,
    "forty siblings shuffled again": inserts(shuffled(FORTY, 2)) + CHECK,
    "forty siblings checked after each insert": [
        op for path in shuffled(FORTY, 3) for op in (("insert", path), ("check",))],
    "short and long names": inserts(shuffled(MIXED, 4)) + CHECK,
    "relative and absolute at the top": inserts(
        shuffled([f"{i}" for i in range(40)] + [f"/{i}" for i in range(40)], 5)) + CHECK,
    "repeated inserts change nothing": (
        inserts(shuffled(FORTY, 6)) + CHECK + inserts(reversed(FORTY)) + inserts(["d", "d/n0"])
        + CHECK + inserts(f"{path}/below" for path in FORTY[::3]) + CHECK),
    "clear, then the same inserts": (
        inserts(shuffled(FORTY, 7)) + CHECK + [("clear",)] + CHECK + inserts(shuffled(FORTY, 7))
        + CHECK + [("clear",)] + inserts(shuffled(FORTY, 8)) + CHECK),
    "dot-dot names": inserts(shuffled(DOTS, 9)) + CHECK,
    "non-ASCII and NUL bytes": inserts(shuffled(UNICODE, 10)) + CHECK,
}


@pytest.mark.parametrize("kind", [str, bytes], ids=["str", "bytes"])
@pytest.mark.parametrize("ops", CASES.values(), ids=CASES.keys())
def test_order_matches_the_reference(reference_program, ops, kind):
    assert_same_order(reference_program, ops, kind)


def large_tree(rng: random.Random) -> list[str]:
    """Over 50,000 nodes, so that the listing walks parts side by side:
    maps of every size, some ".." among them, sorted runs and random ones."""
    paths = [f"w/{rng.randrange(30)}/{rng.randrange(200)}/{rng.randrange(12)}" for _ in range(40_000)]
    paths += [f"/r/{i // 50}/f{i}" for i in range(15_000)]
    paths += [f"u/{rng.randrange(100)}/../{rng.randrange(1000)}" for _ in range(3_000)]
    rng.shuffle(paths)
    paths[:10_000] = sorted(paths[:10_000])
    return paths


@pytest.mark.parametrize("seed", range(2))
def test_a_large_tree_matches_the_reference(reference_program, seed):
    trie = assert_same_order(reference_program, inserts(large_tree(random.Random(seed))) + CHECK)
    assert len(trie.get_all_unique_paths()) > 50_000
