"""What a caller observes on every call: conversions, failures, lifetimes."""

import ctypes
import os
import pathlib
import random
import sys
import weakref

import pytest

import _pathtrie
from support import run_child

SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE"))


class Str(str):
    pass


class Bytes(bytes):
    pass


class ByteArray(bytearray):
    pass


@pytest.mark.parametrize(
    "path",
    ["d/ü", b"d/\xc3\xbc", bytearray(b"d/\xc3\xbc"), Str("d/ü"), Bytes(b"d/\xc3\xbc"),
     ByteArray(b"d/\xc3\xbc")],
    ids=lambda p: type(p).__name__,
)
def test_accepted_path_types_store_the_same_components(trie, path):
    trie.insert(path)
    assert trie.get_all_unique_paths() == ["d", "d/ü"]


REJECTED = [None, 1, 1.5, memoryview(b"a"), pathlib.PurePosixPath("a"), ["a"], object(),
            "lone \ud800 surrogate"]


@pytest.mark.parametrize("path", REJECTED, ids=lambda p: type(p).__name__)
def test_rejected_path_types_raise_type_error_and_change_nothing(trie, path):
    trie.insert("kept")
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        trie.insert(path)
    assert type(info.value) is TypeError, "no encoding error may leak"
    assert info.value.__context__ is None
    assert trie.get_all_unique_paths() == ["kept"]


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("a", "b"), {}), ((), {"name": "a"}), (("a",), {"path": "a"})],
)
def test_bad_argument_shapes_raise_type_error(trie, args, kwargs):
    with pytest.raises(TypeError):
        trie.insert(*args, **kwargs)
    assert trie.get_all_unique_paths() == []


def test_wrong_self_is_refused():
    iterator = iter(_pathtrie.PathTrie())
    with pytest.raises(TypeError):
        _pathtrie.PathTrie.insert(iterator, "a")
    with pytest.raises(TypeError):
        _pathtrie.PathTrie.insert(None, "a")


SIGNATURES = {
    "clear": "(self: _pathtrie.PathTrie) -> None",
    "insert": "(self: _pathtrie.PathTrie, path: str) -> None",
    "get_all_unique_paths": "(self: _pathtrie.PathTrie) -> list[str]",
}
TRIE, ITERATOR = object(), object()  # stand for a filled trie and its iterator

# Calls of a method taken from its class that no method of the class
# accepts, and how the library shows their arguments: a wrong self, none,
# a keyword alone, a right self with a wrong or a further argument.
UNBOUND_CALLS = [
    pytest.param((None, "a"), {}, "None, 'a'", id="none-self"),
    pytest.param((), {}, "", id="no-arguments"),
    pytest.param((None,), {}, "None", id="none-alone"),
    pytest.param((ITERATOR, "a"), {}, "{iterator}, 'a'", id="iterator-self"),
    pytest.param((1, 2, 3), {}, "1, 2, 3", id="three-ints"),
    pytest.param((), {"path": "a"}, "kwargs: path='a'", id="keyword-alone"),
    pytest.param((), {"self": TRIE}, "kwargs: self={trie}", id="self-by-keyword"),
    pytest.param((None,), {"path": b"a"}, "None; kwargs: path=b'a'", id="none-self-and-keyword"),
    pytest.param((TRIE, None), {}, "{trie}, None", id="trie-and-none"),
]


@pytest.mark.parametrize("method", SIGNATURES)
@pytest.mark.parametrize(("args", "kwargs", "invoked"), UNBOUND_CALLS)
def test_unbound_calls_none_accepts_give_the_librarys_message(method, args, kwargs, invoked):
    trie = _pathtrie.PathTrie()
    trie.insert("kept")
    iterator = iter(trie)
    stand_in = {id(TRIE): trie, id(ITERATOR): iterator}
    args = tuple(stand_in.get(id(arg), arg) for arg in args)
    kwargs = {key: stand_in.get(id(value), value) for key, value in kwargs.items()}
    with pytest.raises(TypeError) as info:
        getattr(_pathtrie.PathTrie, method)(*args, **kwargs)
    assert str(info.value) == (
        f"{method}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {SIGNATURES[method]}\n\n"
        f"Invoked with: {invoked.format(trie=repr(trie), iterator=repr(iterator))}")
    assert type(info.value) is TypeError and info.value.__context__ is None
    assert trie.get_all_unique_paths() == ["kept"]


def test_same_bytes_in_three_types_give_identical_listings():
    paths = ["/srv/ä/b", "x/../y", "nul\0byte/z", "/srv/c"]
    listings = []
    for convert in (str, lambda p: p.encode(), lambda p: bytearray(p.encode())):
        trie = _pathtrie.PathTrie()
        for path in paths:
            trie.insert(convert(path))
        listings.append(trie.get_all_unique_paths())
    assert listings[0] == listings[1] == listings[2]
    assert "nul\0byte/z" in listings[0]


def test_undecodable_path_fails_the_whole_listing(trie):
    trie.insert("fine/a")
    trie.insert(b"bad\xff/below")
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            trie.get_all_unique_paths()
    trie.insert(b"fine/a")
    with pytest.raises(UnicodeDecodeError):
        trie.get_all_unique_paths()


def undecodable_among_many(seed: int, bad: int, depth: int) -> _pathtrie.PathTrie:
    """Over 50,000 nodes, so that the listing walks parts of the tree side
    by side, and bad names that are not UTF-8 at random depths from depth
    on, every other one with a path below."""
    rng = random.Random(seed)
    trie = _pathtrie.PathTrie()
    for i in range(60_000):
        names = [f"n{rng.randrange(8 if level < 3 else 1000)}" for level in range(rng.randrange(1, 6))]
        trie.insert("/".join(names) + f"/f{i}")
    for k in range(bad):
        above = "".join(f"n{rng.randrange(8)}/" for _ in range(rng.randrange(depth, 5))).encode()
        trie.insert(above + b"bad\xfe%d" % k + (b"/below" if k % 2 else b""))
    return trie


# A few bad names, as a real listing might hold, and many deeper down, so
# that the walks ahead are all but sure to meet one first.
@pytest.mark.parametrize(("seed", "bad", "depth"),
                         [*((seed, 3, 1) for seed in range(6)), *((seed, 40, 2) for seed in range(6, 9))])
def test_a_large_listing_fails_for_its_first_undecodable_path(seed, bad, depth):
    # The list is made in order, so its error is that of the first path the
    # iterator fails for, even where the listing decodes ahead.
    trie = undecodable_among_many(seed, bad, depth)
    with pytest.raises(UnicodeDecodeError) as listed:
        trie.get_all_unique_paths()
    iterator = iter(trie)
    while True:
        try:
            next(iterator)
        except UnicodeDecodeError as walked:
            first = walked
            break
    assert listed.value.object == first.object
    assert (listed.value.start, listed.value.end) == (first.start, first.end)


def test_undecodable_path_fails_only_its_own_step(trie):
    trie.insert(b"bad\xff/below")
    trie.insert(b"\xc3")
    trie.insert("fine/a")
    outcomes = []
    iterator = iter(trie)
    while True:
        try:
            outcomes.append(next(iterator))
        except UnicodeDecodeError:
            outcomes.append(UnicodeDecodeError)
        except StopIteration:
            break
    assert outcomes.count(UnicodeDecodeError) == 3
    assert sorted(o for o in outcomes if o is not UnicodeDecodeError) == ["fine", "fine/a"]


def test_iterators_hold_exactly_one_reference_each(trie):
    before = sys.getrefcount(trie)
    iterators = [iter(trie) for _ in range(3)]
    assert sys.getrefcount(trie) == before + 3
    del iterators
    assert sys.getrefcount(trie) == before


def test_calls_leave_argument_and_result_references_alone(trie):
    path = "a/b/c"
    before = sys.getrefcount(path)
    for _ in range(100):
        trie.insert(path)
        trie.get_all_unique_paths()
        list(trie)
    assert sys.getrefcount(path) == before


def test_exception_in_a_loop_survives_the_dying_iterator():
    class Stop(Exception):
        pass

    def filled_trie():
        trie = _pathtrie.PathTrie()
        trie.insert("a/b")
        alive.append(weakref.ref(trie))
        return trie

    def walk():
        # The iterator holds the only reference to the trie: both die while
        # the exception unwinds the loop, with the error pending.
        for _ in filled_trie():
            raise Stop("from the loop")

    alive = []
    with pytest.raises(Stop) as info:
        walk()
    assert alive[0]() is None
    assert info.value.args == ("from the loop",)
    assert info.value.__context__ is None


def test_init_again_keeps_the_contents(trie):
    trie.insert("a/b")
    assert trie.__init__() is None
    assert trie.get_all_unique_paths() == ["a", "a/b"]


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        _pathtrie.PathTrie(1)
    with pytest.raises(TypeError):
        _pathtrie.PathTrie(path="a")


UNINITIALISED_CALLS = [
    ("PathTrie", "insert('a')"),
    ("PathTrie", "insert(path=b'a')"),
    ("PathTrie", "clear()"),
    ("PathTrie", "get_all_unique_paths()"),
    ("PathTrie", "__iter__()"),
    ("PathTrieIterator", "__iter__()"),
    ("PathTrieIterator", "__next__()"),
]


@pytest.mark.parametrize(("cls", "call"), UNINITIALISED_CALLS)
def test_methods_refuse_objects_made_without_init(cls, call):
    result = run_child(f"""
        import _pathtrie
        obj = _pathtrie.{cls}.__new__(_pathtrie.{cls})
        try:
            obj.{call}
        except TypeError as error:
            print(error)
        else:
            print("no error")
    """)
    assert result.stdout.strip() == (
        f"_pathtrie.{cls} object is not initialized: it was made by __new__ without __init__"
    )


@pytest.mark.skipif(SANITIZED, reason="ASan keeps freed memory resident; LeakSanitizer checks this instead")
def test_objects_made_without_init_free_their_storage():
    result = run_child("""
        import _pathtrie

        def resident_kib():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4

        def churn(n):
            for _ in range(n):
                _pathtrie.PathTrie.__new__(_pathtrie.PathTrie)
                _pathtrie.PathTrieIterator.__new__(_pathtrie.PathTrieIterator)

        churn(50_000)
        before = resident_kib()
        churn(500_000)
        print(resident_kib() - before)
    """)
    # Leaking the value storage would cost tens of MiB over 10^6 objects.
    assert int(result.stdout) < 4096


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit allows")
def test_out_of_memory_raises_memory_error_and_keeps_state():
    run_child("""
        import resource
        import _pathtrie

        CHUNK = 4 << 20
        # Made before the limit, so that only native allocations run short.
        paths = [b"p%d/" % i + bytes([65 + i % 26]) * CHUNK for i in range(64)]
        trie = _pathtrie.PathTrie()

        def address_space():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[0]) * resource.getpagesize()

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 48 * CHUNK, hard))
        stored = 0
        try:
            for path in paths:
                trie.insert(path)
                stored += 1
        except MemoryError:
            pass
        else:
            raise AssertionError("the limit never bit")
        listing_failed = False
        try:
            trie.get_all_unique_paths()
        except MemoryError:
            listing_failed = True
        iterator, walked, failed_steps = iter(trie), 0, 0
        for _ in range(4):
            try:
                next(iterator)
                walked += 1
            except MemoryError:
                failed_steps += 1
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert listing_failed and failed_steps, (listing_failed, failed_steps)
        # A failed step skips its node (a leaf here) and the walk goes on.
        walked += len(list(iterator))

        # Whole paths before the failure, the first component of the failing one.
        listing = set(trie.get_all_unique_paths())
        expected = {p.decode() for i in range(stored) for p in (b"p%d" % i, paths[i])}
        expected.add("p%d" % stored)
        assert listing == expected, (stored, len(listing))
        assert walked + failed_steps == len(listing)
        trie.insert(paths[stored])
        assert paths[stored].decode() in trie.get_all_unique_paths()
    """)


# Each listed str must be the one strict UTF-8 decoding of its bytes gives:
# the same kind and size of object (compact ASCII, or wider) and, for one
# character, the interpreter's shared str itself.
@pytest.mark.parametrize("produce", [_pathtrie.PathTrie.get_all_unique_paths, list],
                         ids=["list", "iterate"])
def test_listed_strings_are_those_decoding_gives(trie, produce):
    for path in ("a", "/", "ab/cdefghij/" + "k" * 20 + "\x7f", "ü", "é/x", "abcdefgh/ijklmnoü", "名前/1",
                 "xyzü/aübcd/abcdefgü/abcdefghijklmnüop"):
        trie.insert(path)
    listing = produce(trie)
    assert listing
    for listed in listing:
        decoded = listed.encode().decode()
        assert listed == decoded
        assert sys.getsizeof(listed) == sys.getsizeof(decoded)
        assert listed.isascii() == decoded.isascii()
        if len(decoded) == 1:
            assert listed is decoded


class SubTrie(_pathtrie.PathTrie):
    pass


METHOD_DESCRIPTOR = 1 << 17  # Py_TPFLAGS_METHOD_DESCRIPTOR
HAVE_VECTORCALL = 1 << 11    # Py_TPFLAGS_HAVE_VECTORCALL


def short_road_inserts() -> int:
    """How many calls insert's own method has taken on its short road: the
    method's last two words are pybind11's function, which it hands every
    other call to, and that count."""
    method = vars(_pathtrie.PathTrie)["insert"]
    # Calls of a method descriptor make no bound method each time; with
    # vectorcall they reach the method without a tuple of arguments.
    assert type(method).__flags__ & METHOD_DESCRIPTOR and type(method).__flags__ & HAVE_VECTORCALL
    word = ctypes.sizeof(ctypes.c_void_p)
    end = id(method) + type(method).__basicsize__
    assert ctypes.c_void_p.from_address(end - 2 * word).value == id(method.__func__), "the method's layout moved"
    return ctypes.c_uint64.from_address(end - word).value


def held(insert, path):
    """A bound method called where it was handed on to."""
    return insert(path)


# The plain call (a str, bytes or bytearray by position, on a PathTrie
# itself) takes the short road; every other shape of call is handed to the
# library's bound function. Both must store the same and return None.
@pytest.mark.parametrize(
    ("make", "call", "short"),
    [
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(path), True),
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(path.encode()), True),
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(bytearray(path.encode())), True),
        (_pathtrie.PathTrie, lambda trie, path: _pathtrie.PathTrie.insert(trie, path), True),
        (_pathtrie.PathTrie, lambda trie, path: held(trie.insert, path), True),
        (_pathtrie.PathTrie, lambda trie, path: next(map(_pathtrie.PathTrie.insert, [trie], [path])), True),
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(path=path), False),
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(Str(path)), False),
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(Bytes(path.encode())), False),
        (_pathtrie.PathTrie, lambda trie, path: trie.insert(ByteArray(path.encode())), False),
        (SubTrie, lambda trie, path: trie.insert(path), False),
        (SubTrie, lambda trie, path: _pathtrie.PathTrie.insert(trie, path), False),
    ],
    ids=["str", "bytes", "bytearray", "unbound", "held-bound", "mapped", "keyword", "str-subclass", "bytes-subclass",
         "bytearray-subclass", "subclass", "subclass-unbound"],
)
def test_every_shape_of_insert_call_stores_the_path(make, call, short):
    trie = make()
    before = short_road_inserts()
    assert call(trie, "/a/ü/c") is None
    assert call(trie, "/a/b") is None
    assert short_road_inserts() - before == (2 if short else 0)
    assert sorted(trie.get_all_unique_paths()) == ["/", "/a", "/a/b", "/a/ü", "/a/ü/c"]

