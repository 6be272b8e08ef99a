"""Insertion by the splitting rules, and the eager listing of every prefix."""

import os
import random

import pytest

import _pathtrie
from model import ModelTrie, assert_listing_matches, resolved_paths

# Single inserts whose listing is a chain, so its order is fixed.
CHAINS = [
    ("", []),
    ("/", ["/"]),
    ("//", ["/"]),
    ("a//b/", ["a", "a/b"]),
    ("./a", ["a"]),
    ("/a/./b", ["/", "/a", "/a/b"]),
    ("/a/b", ["/", "/a", "/a/b"]),
    ("a/b/c", ["a", "a/b", "a/b/c"]),
    ("a/../b", ["a", "a/..", "a/../b"]),
    ("..", [".."]),
    ("/..", ["/", "/.."]),
    (".", []),
    ("./.", []),
    ("./", []),
    ("/.", ["/"]),
    ("a\\b", ["a\\b"]),
    ("a\0b/c", ["a\0b", "a\0b/c"]),
    (" /.a/...", [" ", " /.a", " /.a/..."]),
    ("ü/名前", ["ü", "ü/名前"]),
]


@pytest.mark.parametrize(("path", "listing"), CHAINS)
def test_single_path_listing(trie, path, listing):
    trie.insert(path)
    assert trie.get_all_unique_paths() == listing


@pytest.mark.parametrize(
    ("paths", "expected"),
    [
        (["a", "/a"], {"a", "/", "/a"}),
        (["a/b", "a/c"], {"a", "a/b", "a/c"}),
        (["A", "a"], {"A", "a"}),
        (["a/b", "a/b", "a"], {"a", "a/b"}),
        (["a", "a/b"], {"a", "a/b"}),
        (["x/y", "", "."], {"x", "x/y"}),
    ],
)
def test_path_sets(trie, paths, expected):
    for path in paths:
        trie.insert(path)
    listing = trie.get_all_unique_paths()
    assert sorted(listing) == sorted(expected)
    model = ModelTrie()
    for path in paths:
        model.insert(path)
    assert_listing_matches(listing, model)


def test_absolute_subtree_is_listed_together(trie):
    trie.insert("a")
    trie.insert("/a")
    listing = trie.get_all_unique_paths()
    assert listing[listing.index("/") + 1] == "/a"


def test_repeated_inserts_and_listings_are_stable(trie):
    for path in ("a/b", "a/c", "/x/y", "a/b/d"):
        trie.insert(path)
    first = trie.get_all_unique_paths()
    assert trie.get_all_unique_paths() == first
    for path in ("a/b", "a", "/x/y", "/"):
        trie.insert(path)
    assert trie.get_all_unique_paths() == first


def test_clear_empties_and_trie_is_reusable(trie):
    trie.clear()
    assert trie.get_all_unique_paths() == []
    trie.insert("/a/b")
    trie.clear()
    assert trie.get_all_unique_paths() == []
    trie.insert("a/b")
    assert trie.get_all_unique_paths() == ["a", "a/b"]


def test_nothing_is_cut_at_reserved_sizes(trie):
    # A 5000-component path, more nodes than 4096, and paths longer than 4096 bytes.
    trie.insert("x/" * 5000)
    listing = trie.get_all_unique_paths()
    assert len(listing) == 5000
    assert listing[-1] == "/".join(["x"] * 5000)
    big = "n" * 1_000_000
    trie.clear()
    trie.insert(big)
    assert trie.get_all_unique_paths() == [big]


def test_a_large_tree_survives_growth_and_clear(trie):
    # Tens of megabytes of nodes: the tree outgrows its ordinary blocks, one
    # directory's bucket arrays outgrow the blocks they share with nodes,
    # and the iterator takes the road for trees larger than the cache,
    # through thousands of small directories.
    names = [f"d/{i:06x}" for i in range(100_000)]
    names += [f"e/{i % 4000:03x}/{i:05x}" for i in range(100_000)]
    random.Random(6).shuffle(names)
    model = ModelTrie()
    for name in names:
        model.insert(name)
    for _ in range(2):
        for name in names:
            trie.insert(name)
        listing = trie.get_all_unique_paths()
        assert_listing_matches(listing, model)
        assert list(trie) == listing
        trie.clear()
    assert trie.get_all_unique_paths() == []


# Components chosen to hit every rule: separators, ".", "..", look-alikes,
# case, NUL, non-ASCII.
PIECES = ["", ".", "..", "...", ".a", "a", "A", "b", "ü", "名", "a\0", " ", "\\"]


def random_path(rng: random.Random) -> str:
    path = "/".join(rng.choice(PIECES) for _ in range(rng.randint(0, 6)))
    return ("/" if rng.random() < 0.4 else "") + path


def uneven_tree(rng: random.Random) -> list[str]:
    """Subtrees of every size side by side, the random pieces among them,
    and one deep chain somewhere in the maps' order."""
    paths = [random_path(rng) for _ in range(3_000)]
    paths += [f"w/{rng.randrange(40)}/{rng.randrange(300)}/{rng.randrange(9)}" for _ in range(40_000)]
    paths += [f"{rng.randrange(2_000)}/{i}" for i in range(20_000)]
    paths.append("/".join(["deep"] * 3_000) + "/ü")
    rng.shuffle(paths)
    return paths


@pytest.mark.parametrize("seed", range(3))
def test_a_large_uneven_tree_lists_in_one_depth_first_order(trie, seed):
    # Large enough that the listing walks several subtrees side by side:
    # their paths must still come out as one walk gives them, which is the
    # order the iterator follows.
    paths = uneven_tree(random.Random(seed))
    model = ModelTrie()
    for path in paths:
        trie.insert(path)
        model.insert(path)
    listing = trie.get_all_unique_paths()
    assert len(listing) > 60_000
    assert_listing_matches(listing, model)
    assert list(trie) == resolved_paths(listing)


@pytest.mark.parametrize("seed", range(8))
def test_random_path_sets_match_the_model(seed):
    rng = random.Random(seed)
    trie, model = _pathtrie.PathTrie(), ModelTrie()
    for _ in range(rng.randint(1, 400)):
        path = random_path(rng)
        kind = rng.choice((str, bytes, bytearray))
        trie.insert(path if kind is str else kind(path.encode()))
        model.insert(path)
    assert_listing_matches(trie.get_all_unique_paths(), model)


# Consecutive paths that share leading bytes but not always whole
# components, as sorted listings produce them.
@pytest.mark.parametrize(
    "paths",
    [
        ["ab", "abc", "a", "ab/c"],
        ["a/bc", "a/b", "a/b/c", "a/bcd/e"],
        ["/x", "/", "/x/y", "//x", "/x/"],
        ["/a", "a", "/a/b", "a/b"],
        ["a/./b", "a/.b", "a/.", "a/b"],
        ["a//b", "a/b", "a///b/c"],
        ["a/..", "a/...", "a/../b", "a/.."],
        ["src/pkg/mod.py", "src/pkg/mod.pyc", "src/pkg2/x", "src/pk"],
    ],
    ids=lambda paths: "|".join(paths),
)
def test_consecutive_paths_with_shared_leading_bytes(trie, paths):
    model = ModelTrie()
    for path in paths:
        trie.insert(path)
        model.insert(path)
        assert_listing_matches(trie.get_all_unique_paths(), model)


# The shared length is found many bytes at a time: the first difference at
# every byte of those chunks, and paths that end inside one, each a byte too
# far or too short would reach a wrong node.
def test_consecutive_paths_differing_at_every_offset():
    base = "abcdefg/ijklmno/qrstuvw/yz01234/6789abc/"
    for offset in range(len(base) + 1):
        stem = base[:offset]
        trie, model = _pathtrie.PathTrie(), ModelTrie()
        for path in (stem + "a/z", stem + "b/z", stem + "b", stem, stem + "a", stem + "ab/z", stem + "a/y"):
            trie.insert(path)
            model.insert(path)
        assert_listing_matches(trie.get_all_unique_paths(), model)


# Names on both sides of the longest one a map key holds in itself (fifteen
# bytes): equal up to their last byte, one a prefix of another, a two-byte
# character across the edge, and names whose length takes several bytes.
@pytest.mark.parametrize("length", [1, 14, 15, 16, 17, 255, 256, 65_537])
def test_names_around_the_held_length_are_kept_whole(trie, length):
    names = ["a" * length, "a" * (length - 1) + "b", "a" * (length + 1), "x" * (length - 1) + "é"]
    paths = [*names, *(f"/{name}/{other}" for name in names for other in names)]
    model = ModelTrie()
    for path in paths:
        trie.insert(path)
        model.insert(path)
    listing = trie.get_all_unique_paths()
    assert_listing_matches(listing, model)
    assert list(trie) == listing


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


# A long name carved from the trie's blocks, and one large enough for a
# block of its own.
@pytest.mark.skipif(bool(os.environ.get("PATHTRIE_SANITIZE")),
                    reason="ASan's quarantine and shadow memory blur the resident set")
@pytest.mark.parametrize(("length", "times"), [(40, 200_000), (400_000, 200)])
def test_inserting_stored_long_names_again_takes_no_memory(trie, length, times):
    # Each insert of the name is looked up from the root, since the path
    # before differs: a copy of the name, already stored, must not be kept.
    name = "n" * length
    trie.insert(name)
    before = resident_bytes()
    for _ in range(times):
        trie.insert("x")
        trie.insert(name)
    assert resident_bytes() - before < length * times // 4
    assert trie.get_all_unique_paths() in (["x", name], [name, "x"])
