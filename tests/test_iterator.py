"""The lazy iterator: order, ".." resolution, lifetime and a changing trie."""

import random
import weakref

import pytest

import _pathtrie
from model import resolved_path
from support import run_child
from test_listing import random_path


@pytest.mark.parametrize(
    ("path", "walk"),
    [
        ("/a/b/..", ["/", "/a", "/a/b", "/a"]),
        ("/a/..", ["/", "/a", "/"]),
        ("../x", ["/", "/x"]),
        ("a/../b", ["a", "/", "/b"]),
        ("/a/b/../c", ["/", "/a", "/a/b", "/a", "/a/c"]),
        ("..", ["/"]),
        ("/..", ["/", "/"]),
        ("é/ü/../名/..", ["é", "é/ü", "é", "é/名", "é"]),
        ("/ä/ö/../../ü", ["/", "/ä", "/ä/ö", "/ä", "/", "/ü"]),
        # ASCII names under a non-ASCII path, before and after ".." leaves it.
        ("é/a/../b", ["é", "é/a", "é", "é/b"]),
        ("a/é/../b", ["a", "a/é", "a", "a/b"]),
        ("/", ["/"]),
        ("a/b", ["a", "a/b"]),
    ],
)
def test_dot_dot_resolution(trie, path, walk):
    trie.insert(path)
    assert list(trie) == walk


def test_absolute_pair_comes_together(trie):
    trie.insert("/a")
    trie.insert("a")
    walk = list(trie)
    assert walk[walk.index("/") + 1] == "/a"
    assert sorted(walk) == ["/", "/a", "a"]


@pytest.mark.parametrize("seed", range(8))
def test_iterator_walks_the_listing_order(seed):
    rng = random.Random(seed)
    trie = _pathtrie.PathTrie()
    for _ in range(rng.randint(1, 300)):
        trie.insert(random_path(rng))
    listing = trie.get_all_unique_paths()
    assert list(trie) == [resolved_path(listed) for listed in listing]


def test_exhaustion_repeats_with_empty_message(trie):
    trie.insert("a")
    iterator = iter(trie)
    assert iter(iterator) is iterator
    assert iterator.__iter__() is iterator
    assert next(iterator) == "a"
    for _ in range(3):
        with pytest.raises(StopIteration) as info:
            next(iterator)
        assert info.value.args == ("",)


def test_empty_trie_iterator_stays_finished(trie):
    iterator = iter(trie)
    trie.insert("a/b")
    assert list(iterator) == []
    assert list(trie) == ["a", "a/b"]


def test_each_iteration_is_a_new_independent_walk(trie):
    for path in ("a/b", "a/c", "/x"):
        trie.insert(path)
    first, second = iter(trie), iter(trie)
    assert first is not second
    interleaved = [(next(first), next(second)) for _ in range(5)]
    assert [a for a, _ in interleaved] == [b for _, b in interleaved] == list(trie)


def test_iterator_keeps_its_trie_alive():
    trie = _pathtrie.PathTrie()
    for path in ("a/b", "/c"):
        trie.insert(path)
    expected = list(trie)
    iterator = iter(trie)
    alive = weakref.ref(trie)
    del trie
    assert alive() is not None
    assert list(iterator) == expected
    assert alive() is not None, "an exhausted iterator still holds its trie"
    del iterator
    assert alive() is None


def test_iterator_class_has_no_constructor():
    with pytest.raises(TypeError, match=r"^_pathtrie\.PathTrieIterator: No constructor defined!$"):
        _pathtrie.PathTrieIterator()


# A change under an unfinished walk: each case runs in a child, so a build
# that reads freed nodes fails its test instead of killing the run.
CHANGES = {
    "insert adds a node": "trie.insert('a/new')",
    "insert grows a map": "[trie.insert(f'a/{n}') for n in range(1000)]",
    "clear": "trie.clear()",
    "clear then reinsert": "trie.clear(); trie.insert('a/b/c')",
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_change_under_unfinished_walk_raises_once(change):
    run_child(f"""
        import _pathtrie
        trie = _pathtrie.PathTrie()
        for path in ("a/b/c", "a/d", "e"):
            trie.insert(path)
        iterator = iter(trie)
        next(iterator); next(iterator)
        {change}
        try:
            next(iterator)
        except RuntimeError as error:
            assert str(error) == "PathTrie changed during iteration", error
        else:
            raise AssertionError("no RuntimeError")
        assert list(iterator) == []
        assert len(list(trie)) == len(trie.get_all_unique_paths())
    """)


def test_change_after_last_path_but_before_the_end_still_raises(trie):
    trie.insert("a")
    iterator = iter(trie)
    assert next(iterator) == "a"
    trie.insert("b")
    with pytest.raises(RuntimeError):
        next(iterator)


def test_insert_that_adds_nothing_keeps_the_walk(trie):
    for path in ("a/b/c", "a/d", "/e"):
        trie.insert(path)
    expected = list(trie)
    iterator = iter(trie)
    walked = [next(iterator), next(iterator)]
    for path in ("a/b/c", "a", "/e", "", ".", "a/./d/"):
        trie.insert(path)
    walked.extend(iterator)
    assert walked == expected


def test_finished_iterator_ignores_later_changes(trie):
    trie.insert("a")
    iterator = iter(trie)
    assert list(iterator) == ["a"]
    trie.insert("b")
    trie.clear()
    with pytest.raises(StopIteration):
        next(iterator)


def test_million_dot_dot_chain_iterates_to_the_end():
    # The resolved strings stay short, so the walk itself is cheap; it must
    # not grow the native stack with the depth.
    run_child("""
        import _pathtrie
        trie = _pathtrie.PathTrie()
        trie.insert("/".join([".."] * 1_000_000))
        count = 0
        for path in trie:
            assert path == "/", path
            count += 1
        assert count == 1_000_000, count
    """)



def outcome(step):
    try:
        return step()
    except (StopIteration, UnicodeDecodeError, RuntimeError) as error:
        return type(error), error.args


# next() takes the iterator's slot, it.__next__() the bound method: two
# roads to one step, which must agree on every path and every error, used
# alone or taking turns on one walk.
def test_slot_and_method_agree_step_by_step():
    def slot(walk):
        return next(walk)

    def method(walk):
        return walk.__next__()

    def steps(*roads, change_at=None):
        trie = _pathtrie.PathTrie()
        for path in (b"a/bad\xff/c", b"\xc3", "a/ok", "/x/..", "\u00e9/f"):
            trie.insert(path)
        walk = iter(trie)
        taken = []
        for turn in range(12):
            if turn == change_at:
                trie.insert(f"new/{turn}")
            taken.append(outcome(lambda: roads[turn % len(roads)](walk)))
        return taken

    alone = steps(slot)
    assert [step[0] for step in alone if type(step) is tuple] == (
        [UnicodeDecodeError] * 3 + [StopIteration] * 2), alone
    assert steps(method) == steps(slot, method) == steps(method, slot) == alone

    changed = [steps(slot, method, change_at=3), steps(method, slot, change_at=3)]
    assert changed[0] == changed[1]
    assert changed[0][3:5] == [(RuntimeError, ("PathTrie changed during iteration",)),
                               (StopIteration, ("",))]
