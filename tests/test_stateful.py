"""Random programs over several tries and iterators, checked step by step
against the pure-Python model of the listing and of the walk.

Hypothesis writes the programs: inserts of every accepted and refused kind
of path (str, bytes, bytearray, invalid UTF-8, "..", ".", empty, a lone
surrogate, a wrong type), clears, listings, iterator steps, and dropped
references to tries and to iterators. The machine keeps its own references
only, so a weak reference shows exactly when the module lets an object go.
"""

from __future__ import annotations

import os
import weakref
from dataclasses import dataclass, field

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import _pathtrie
from model import ModelTrie, ModelWalk, assert_listing_matches, decodes
from support import run_child

TEXT_NAMES = ["a", "b", "ü", "名", ".", "..", "...", "", " ", "\0"]
# Names that are not UTF-8: a lone continuation byte, a cut-off sequence,
# an encoded surrogate and an overlong "/".
BAD_NAMES = [b"\xff", b"\x80", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf"]


def text_paths() -> st.SearchStrategy[str]:
    names = st.lists(st.sampled_from(TEXT_NAMES), max_size=5)
    return st.builds(lambda lead, parts: lead + "/".join(parts), st.sampled_from(["", "/"]), names)


def byte_paths() -> st.SearchStrategy[bytes]:
    name = st.one_of(st.sampled_from(TEXT_NAMES).map(str.encode), st.sampled_from(BAD_NAMES))
    return st.builds(lambda lead, parts: lead + b"/".join(parts), st.sampled_from([b"", b"/"]),
                     st.lists(name, max_size=5))


# (path, whether insert accepts it)
PATHS = st.one_of(
    text_paths().map(lambda p: (p, True)),
    byte_paths().map(lambda p: (p, True)),
    byte_paths().map(lambda p: (bytearray(p), True)),
    st.sampled_from(["", ".", "..", "/", "./..", "/../.."]).map(lambda p: (p, True)),
    st.sampled_from(["\ud800", "a/\udcff", None, 7, memoryview(b"a"), ["a"]])
    .map(lambda p: (p, False)),
)


@dataclass(eq=False)
class Trie:
    native: _pathtrie.PathTrie
    model: ModelTrie = field(default_factory=ModelTrie)
    probe: weakref.ref = field(init=False)

    def __post_init__(self) -> None:
        self.probe = weakref.ref(self.native)


@dataclass(eq=False)
class Walk:
    native: _pathtrie.PathTrieIterator
    model: ModelWalk
    trie: Trie


def observe(iterator: _pathtrie.PathTrieIterator) -> bytes | str:
    """One step of the module's iterator, in the terms ModelWalk.expect takes."""
    try:
        path = next(iterator)
    except StopIteration as end:
        assert end.args == ("",)
        return ModelWalk.END
    except UnicodeDecodeError:
        return ModelWalk.UNDECODABLE
    except RuntimeError as error:
        assert str(error) == "PathTrie changed during iteration"
        return ModelWalk.CHANGED
    assert type(path) is str
    return path.encode()


class TrieMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.tries: list[Trie] = []
        self.walks: list[Walk] = []
        self.dropped: list[Trie] = []  # tries only walks still refer to

    def pick(self, items: list, index: int):
        return items[index % len(items)]

    @initialize()
    def first_trie(self) -> None:
        self.tries.append(Trie(_pathtrie.PathTrie()))

    @precondition(lambda self: len(self.tries) < 3)
    @rule()
    def new_trie(self) -> None:
        self.tries.append(Trie(_pathtrie.PathTrie()))

    @precondition(lambda self: self.tries)
    @rule(index=st.integers(0, 2), case=PATHS)
    def insert(self, index: int, case: tuple) -> None:
        trie = self.pick(self.tries, index)
        path, accepted = case
        if not accepted:
            with pytest.raises(TypeError):
                trie.native.insert(path)
            return
        trie.native.insert(path)
        trie.model.insert(path)

    @precondition(lambda self: self.tries)
    @rule(index=st.integers(0, 2))
    def clear(self, index: int) -> None:
        trie = self.pick(self.tries, index)
        trie.native.clear()
        trie.model.clear()

    @precondition(lambda self: self.tries)
    @rule(index=st.integers(0, 2))
    def listing(self, index: int) -> None:
        trie = self.pick(self.tries, index)
        if all(decodes(path) for path in trie.model.listing()):
            assert_listing_matches(trie.native.get_all_unique_paths(), trie.model)
        else:
            with pytest.raises(UnicodeDecodeError):
                trie.native.get_all_unique_paths()

    @precondition(lambda self: self.tries and len(self.walks) < 5)
    @rule(index=st.integers(0, 2))
    def begin_walk(self, index: int) -> None:
        trie = self.pick(self.tries, index)
        iterator = iter(trie.native)
        assert iter(iterator) is iterator
        self.walks.append(Walk(iterator, ModelWalk(trie.model), trie))

    @precondition(lambda self: self.walks)
    @rule(index=st.integers(0, 4), steps=st.integers(1, 4))
    def step(self, index: int, steps: int) -> None:
        walk = self.pick(self.walks, index)
        for _ in range(steps):
            walk.model.expect(observe(walk.native))

    @precondition(lambda self: self.walks)
    @rule(index=st.integers(0, 4))
    def drain(self, index: int) -> None:
        self.finish(self.pick(self.walks, index))

    @precondition(lambda self: self.walks)
    @rule(index=st.integers(0, 4))
    def drop_walk(self, index: int) -> None:
        walk = self.walks.pop(index % len(self.walks))
        trie = walk.trie
        del walk
        if trie in self.dropped and not any(w.trie is trie for w in self.walks):
            self.dropped.remove(trie)
            assert trie.probe() is None, "a trie outlived its last iterator"

    @precondition(lambda self: self.tries)
    @rule(index=st.integers(0, 2))
    def drop_trie(self, index: int) -> None:
        trie = self.tries.pop(index % len(self.tries))
        trie.native = None
        if any(w.trie is trie for w in self.walks):
            assert trie.probe() is not None, "an iterator lost its trie"
            self.dropped.append(trie)
        else:
            assert trie.probe() is None, "a dropped trie stayed alive"

    @invariant()
    def held_tries_are_alive(self) -> None:
        for trie in self.tries:
            assert trie.probe() is trie.native

    def finish(self, walk: Walk) -> None:
        """Steps to the end, and twice past it."""
        for _ in range(walk.model.left() + 3):
            walk.model.expect(observe(walk.native))
        assert walk.model.finished

    def teardown(self) -> None:
        for walk in self.walks:
            self.finish(walk)


TrieMachine.TestCase.settings = settings(
    max_examples=int(os.environ.get("PATHTRIE_STATEFUL_EXAMPLES", "300")),
    stateful_step_count=40, deadline=None, suppress_health_check=[HealthCheck.too_slow],
)


def test_random_programs_match_the_model():
    # In a child: a walk over freed nodes would take the whole run down.
    # Hypothesis prints the shortest failing program there, and so here.
    result = run_child(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_stateful import TrieMachine
        TrieMachine.TestCase("runTest").runTest()
        print("programs checked")
    """)
    assert result.stdout.strip().endswith("programs checked")
