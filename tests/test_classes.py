"""What Python code can do to the two classes: derive from them, mix them,
assign __class__ across them, and tie their objects into cycles. Whatever it
does, a call gives a result or a TypeError; the process never dies.

Anything that could crash runs in a child (support.run_child).
"""

import gc
import textwrap

import pytest

import _pathtrie
from support import run_child

# Run first in every child: subclasses of each class, with and without an
# attribute dictionary, and what every method does with a given object.
FAMILIES = """
    import _pathtrie
    PathTrie, PathTrieIterator = _pathtrie.PathTrie, _pathtrie.PathTrieIterator

    class SubTrie(PathTrie):
        pass

    class SlotTrie(PathTrie):
        __slots__ = ()

    class SubIterator(PathTrieIterator):
        pass

    class SlotIterator(PathTrieIterator):
        __slots__ = ()

    def filled(trie):
        trie.insert("a/b")
        return trie

    # Every method of either class, called the way Python lets a caller
    # reach it with any object: unbound, and through the iterator slot.
    CALLS = {
        "insert": lambda obj: PathTrie.insert(obj, "x"),
        "clear": lambda obj: PathTrie.clear(obj),
        "list": lambda obj: PathTrie.get_all_unique_paths(obj),
        "iter": lambda obj: PathTrie.__iter__(obj),
        "init": lambda obj: PathTrie.__init__(obj),
        "self": lambda obj: PathTrieIterator.__iter__(obj),
        "step": lambda obj: PathTrieIterator.__next__(obj),
        "next": lambda obj: next(obj),
    }

    def outcomes(obj):
        seen = {}
        for name, call in CALLS.items():
            try:
                call(obj)
                seen[name] = "ok"
            except TypeError:
                seen[name] = "TypeError"
        return seen
"""


def with_families(code: str):
    return run_child(textwrap.dedent(FAMILIES) + textwrap.dedent(code))


TRIES = ["PathTrie", "SubTrie", "SlotTrie"]
ITERATORS = ["PathTrieIterator", "SubIterator", "SlotIterator"]

# What each family's methods give on a built object of that family (a trie
# holding "a/b", or an iterator over one); the other family's methods
# refuse it.
WORKING = {
    "tries": {"insert", "clear", "list", "iter", "init"},
    "iterators": {"self", "step", "next"},
}


@pytest.mark.parametrize("slots", [False, True], ids=["dict", "slots"])
@pytest.mark.parametrize(
    "bases",
    [("PathTrie", "PathTrieIterator"), ("PathTrieIterator", "PathTrie"),
     ("SubTrie", "SubIterator"), ("SlotIterator", "SlotTrie")],
    ids="-".join,
)
def test_no_class_derives_from_both(bases, slots):
    # pybind11 finds an object's native parts from the bound bases of its
    # class; an object of a class of both could then be read as either.
    result = with_families(f"""
        namespace = {{"__slots__": ()}} if {slots} else {{}}
        try:
            type("Both", ({", ".join(bases)}), namespace)
        except TypeError as error:
            print("refused:", error)
    """)
    assert result.stdout.strip() == "refused: multiple bases have instance lay-out conflict"


@pytest.mark.parametrize("target", TRIES + ITERATORS)
@pytest.mark.parametrize("source", [
    "filled(PathTrie())", "filled(SubTrie())", "filled(SlotTrie())", "iter(filled(PathTrie()))"])
def test_class_assignment_never_crosses_families(source, target):
    result = with_families(f"""
        obj = {source}
        try:
            obj.__class__ = {target}
        except TypeError:
            print("refused")
        else:
            print(sorted(name for name, seen in outcomes(obj).items() if seen == "ok"))
        del obj
    """)
    family = "iterators" if source.startswith("iter(") else "tries"
    if (target in ITERATORS) != (family == "iterators"):
        assert result.stdout.strip() == "refused"
    elif result.stdout.strip() != "refused":
        # Within a family CPython allows what keeps the layout; the object
        # then works as its new class.
        assert result.stdout.strip() == str(sorted(WORKING[family]))


@pytest.mark.parametrize("cls", TRIES + ITERATORS)
def test_every_call_on_an_object_made_without_init_is_refused(cls):
    result = with_families(f"""
        obj = {cls}.__new__({cls})
        print(sorted(name for name, seen in outcomes(obj).items() if seen == "ok"))
        del obj
    """)
    # Only __init__ makes a trie of a trie made by __new__.
    assert result.stdout.strip() == ("['init']" if cls in TRIES else "[]")


def test_a_cycle_through_an_iterator_is_collected():
    # The iterator's keep-alive link is a reference the collector sees and
    # can break: a trie that holds its own iterator is freed once nothing
    # else reaches either of them.
    run_child("""
        import gc, weakref
        import _pathtrie

        class Trie(_pathtrie.PathTrie):
            pass

        def tied(n):
            trie = Trie()
            for i in range(n):
                trie.insert(f"d{i % 7}/f{i}")
            trie.walk = iter(trie)
            next(trie.walk)
            return weakref.ref(trie), weakref.ref(trie.walk)

        refs = [tied(n) for n in (1, 1000)]
        gc.collect()
        assert [(t(), w()) for t, w in refs] == [(None, None)] * 2, refs
    """)


def test_collector_keeps_a_trie_that_a_live_iterator_reaches():
    run_child("""
        import gc, weakref
        import _pathtrie

        class Trie(_pathtrie.PathTrie):
            pass

        trie = Trie()
        for path in ("a/b", "c"):
            trie.insert(path)
        trie.walk = walk = iter(trie)
        expected = list(iter(trie))
        alive = weakref.ref(trie)
        del trie
        gc.collect()
        assert alive() is not None
        assert list(walk) == expected
        del walk
        assert alive() is not None, "the cycle remains until the collector runs"
        gc.collect()
        assert alive() is None
    """)


def test_collector_sees_an_iterator_reach_its_class_and_trie():
    trie = _pathtrie.PathTrie()
    assert gc.is_tracked(iter(trie))
    assert gc.get_referents(iter(trie)) == [_pathtrie.PathTrieIterator, trie]
