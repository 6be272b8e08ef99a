"""The systems the benchmark compares: the module and what a user would write
instead. Each offers the same five jobs, so that run.py times them alike.

The peers other than the dict trie split naively (at every "/", with "/"
standing for the root of an absolute path). That is enough only where a
listing is normalised (no empty components, no ".", no trailing "/"); the
benchmark checks every system's paths against the module's before it counts
a peer in a ratio.

A system's ``form`` is the type of path it is fed: the same jobs run once on
``str`` paths and once on ``bytes`` paths, where a peer is written for bytes
as naturally as for str.
"""

from __future__ import annotations

from collections.abc import Iterator

import pygtrie

import _pathtrie
import pathtrie


class Module:
    name = "_pathtrie"
    form = str

    @staticmethod
    def build(paths):
        trie = _pathtrie.PathTrie()
        for path in paths:
            trie.insert(path)
        return trie

    @staticmethod
    def listing(trie) -> list[str]:
        return trie.get_all_unique_paths()

    @staticmethod
    def iterate(trie) -> Iterator[str]:
        return iter(trie)

    @staticmethod
    def clear(trie) -> None:
        trie.clear()


class DictTrie:
    """Nested dicts keyed by component, split by the module's rules."""

    name = "dict trie"
    form = str
    __slots__ = ("root",)

    def __init__(self) -> None:
        self.root: dict[str, dict] = {}

    def insert_all(self, paths) -> None:
        # One loop with the lookups inlined: the fastest plain Python for it.
        root = self.root
        for path in paths:
            node = root
            if path[:1] == "/":
                node = root.get("/")
                if node is None:
                    node = root["/"] = {}
            for name in path.split("/"):
                if name and name != ".":
                    child = node.get(name)
                    if child is None:
                        child = node[name] = {}
                    node = child

    def walk(self) -> Iterator[str]:
        """Every stored prefix, depth first, with an explicit stack."""
        stack = [(self.root, "")]
        pop, push = stack.pop, stack.append
        while stack:
            node, prefix = pop()
            if prefix and prefix[-1] != "/":
                prefix += "/"
            for name, child in node.items():
                path = prefix + name
                yield path
                if child:
                    push((child, path))

    def listing_eager(self) -> list[str]:
        """walk() inlined into one function building a list, as a user
        wanting the list would write it."""
        out: list[str] = []
        append = out.append
        stack = [(self.root, "")]
        pop, push = stack.pop, stack.append
        while stack:
            node, prefix = pop()
            if prefix and prefix[-1] != "/":
                prefix += "/"
            for name, child in node.items():
                path = prefix + name
                append(path)
                if child:
                    push((child, path))
        return out

    @staticmethod
    def build(paths):
        trie = DictTrie()
        trie.insert_all(paths)
        return trie

    @staticmethod
    def listing(trie) -> list[str]:
        return trie.listing_eager()

    @staticmethod
    def iterate(trie) -> Iterator[str]:
        return trie.walk()

    @staticmethod
    def clear(trie) -> None:
        trie.root = {}


class PrefixSet:
    """The set of every prefix string: the few lines users write first."""

    name = "set"
    form = str

    @staticmethod
    def build(paths):
        prefixes: set[str] = set()
        add = prefixes.add
        for path in paths:
            if path[:1] == "/":
                add("/")
            cut = path.find("/", 1)
            while cut != -1:
                add(path[:cut])
                cut = path.find("/", cut + 1)
            add(path)
        return prefixes

    @staticmethod
    def listing(prefixes) -> list[str]:
        return list(prefixes)

    @staticmethod
    def iterate(prefixes) -> Iterator[str]:
        return iter(prefixes)

    @staticmethod
    def clear(prefixes) -> None:
        prefixes.clear()


def prefix_set_up(paths):
    seen = set()
    add = seen.add
    found = []
    keep = found.append
    for p in paths:
        while p not in seen:
            add(p)
            keep(p)
            i = p.rfind("/")
            if i > 0:
                p = p[:i]
            elif i == 0 and p != "/":
                p = "/"
            else:
                break
    return found


def prefix_set_up_bytes(paths):
    seen = set()
    add = seen.add
    found = []
    keep = found.append
    for p in paths:
        while p not in seen:
            add(p)
            keep(p)
            i = p.rfind(b"/")
            if i > 0:
                p = p[:i]
            elif i == 0 and p != b"/":
                p = b"/"
            else:
                break
    return found


class WalkUpSet(PrefixSet):
    """The set a careful user writes: each path walks up to the first prefix
    already seen, so a path whose directory is known costs about two probes.
    The set answers "seen?" only; the prefixes are kept in a list as they
    are found, which lists faster than iterating the set."""

    name = "walk-up set"
    form = str
    build = staticmethod(prefix_set_up)


class ModuleBytes(Module):
    name = "_pathtrie b"
    form = bytes


class PrefixSetBytes(PrefixSet):
    name = "set b"
    form = bytes

    @staticmethod
    def build(paths):
        prefixes: set[bytes] = set()
        add = prefixes.add
        for path in paths:
            if path[:1] == b"/":
                add(b"/")
            cut = path.find(b"/", 1)
            while cut != -1:
                add(path[:cut])
                cut = path.find(b"/", cut + 1)
            add(path)
        return prefixes


class WalkUpSetBytes(PrefixSet):
    name = "walk-up b"
    form = bytes
    build = staticmethod(prefix_set_up_bytes)


def _pygtrie_key(path: tuple[str, ...], key_from_path) -> str:
    # An absolute path's leading empty component is the root's "/" entry.
    return "/" if path == ("",) else key_from_path(path)


def _pygtrie_node(key_from_path, path, children, value=None):
    # A generator per node: traverse() then walks lazily, one node per step.
    if path:
        yield _pygtrie_key(path, key_from_path)
    for child in children:
        yield from child


def _pygtrie_collect(out):
    append = out.append

    def node(key_from_path, path, children, value=None):
        if path:
            append(_pygtrie_key(path, key_from_path))
        for _ in children:
            pass

    return node


class PyGTrie:
    """pygtrie.StringTrie: every path set to True, every node listed by
    traverse(). Its traversal recurses in Python, one level per component."""

    name = "pygtrie"
    form = str

    @staticmethod
    def build(paths):
        trie = pygtrie.StringTrie(separator="/")
        for path in paths:
            trie[path] = True
        return trie

    @staticmethod
    def listing(trie) -> list[str]:
        out: list[str] = []
        trie.traverse(_pygtrie_collect(out))
        return out

    @staticmethod
    def iterate(trie) -> Iterator[str]:
        return trie.traverse(_pygtrie_node)

    @staticmethod
    def clear(trie) -> None:
        trie.clear()


class UniquePaths:
    """pathtrie.unique_paths on every CPU the process may use: the job in one
    call, from the paths to the list of their prefixes (in input order)."""

    name = "unique_paths"
    form = str
    jobs: int | None = None

    @classmethod
    def build(cls, paths) -> list[str]:
        return pathtrie.unique_paths(paths, jobs=cls.jobs)

    @staticmethod
    def listing(prefixes: list[str]) -> list[str]:
        return prefixes

    @staticmethod
    def iterate(prefixes: list[str]) -> Iterator[str]:
        return iter(prefixes)

    @staticmethod
    def clear(prefixes: list[str]) -> None:
        # Nothing of the function's outlives the call: the list is the
        # caller's result, which the run checks after this.
        pass


class UniquePathsOneThread(UniquePaths):
    name = "unique j=1"
    jobs = 1


PEERS = [DictTrie, PrefixSet, WalkUpSet, PyGTrie]
BYTES = [ModuleBytes, PrefixSetBytes, WalkUpSetBytes]
"""The module and the peers that take bytes as they are, for the bytes rows."""
FACES = [UniquePaths, UniquePathsOneThread]
"""The package's function on the module's rows: timed against the peers, but
no peer of the module's (its ratios leave them out)."""
SYSTEMS = {system.name: system for system in (Module, *PEERS, *BYTES, *FACES)}
