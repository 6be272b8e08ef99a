"""A pure-Python model of the trie: the expected behaviour in executable form.

Nested dicts keyed by component bytes. Python's dicts enumerate in insertion
order while the module's maps do not, so comparisons go through
``assert_listing_matches``, which accepts any sibling order but checks that
the listing is a depth-first pre-order of exactly the model's tree.
"""

from __future__ import annotations


def to_bytes(path: str | bytes | bytearray) -> bytes:
    return path.encode() if isinstance(path, str) else bytes(path)


def join(prefix: bytes, name: bytes) -> bytes:
    if prefix and not prefix.endswith(b"/"):
        return prefix + b"/" + name
    return prefix + name


class ModelTrie:
    def __init__(self) -> None:
        self.root: dict[bytes, dict] = {}
        # Grows when the tree changes (a node added, or any clear), as the
        # module's count does: an unfinished walk fails after that.
        self.changes = 0

    def insert(self, path: str | bytes | bytearray) -> None:
        path = to_bytes(path)
        if not path:
            return
        node = self.root
        names = path.split(b"/")
        if path.startswith(b"/"):
            names[0] = b"/"
        for component in names:
            if component and component != b".":
                if component not in node:
                    node[component] = {}
                    self.changes += 1
                node = node[component]

    def clear(self) -> None:
        self.root = {}
        self.changes += 1

    def nodes(self) -> list[tuple[bytes, bytes | None]]:
        """(listed path, its parent's listed path or None) per node, pre-order."""
        out: list[tuple[bytes, bytes | None]] = []
        stack = [(child, join(b"", name), None) for name, child in reversed(self.root.items())]
        while stack:
            node, path, parent = stack.pop()
            out.append((path, parent))
            stack.extend((child, join(path, name), path) for name, child in reversed(node.items()))
        return out

    def listing(self) -> list[bytes]:
        return [path for path, _ in self.nodes()]


def assert_listing_matches(listing: list[str], model: ModelTrie) -> None:
    """The listing holds exactly the model's paths, in a valid pre-order."""
    expected = dict(model.nodes())
    got = [p.encode("utf-8", "surrogateescape") for p in listing]
    assert len(got) == len(set(got)), "duplicate paths in the listing"
    assert sorted(got) == sorted(expected)
    ancestors: list[bytes] = []
    for path in got:
        parent = expected[path]
        while ancestors and ancestors[-1] != parent:
            ancestors.pop()
        assert (ancestors[-1] if ancestors else None) == parent, (
            f"{path!r} is not listed inside its parent's subtree"
        )
        ancestors.append(path)


def resolved_path(listed: str) -> str:
    """The iterator's string for the node that the listing spells as listed.

    The listing joins names literally, so its string gives the node's chain
    of names; the iterator folds the same chain, resolving each "..".
    """
    raw = listed.encode()
    names = [b"/", *raw[1:].split(b"/")] if raw.startswith(b"/") else raw.split(b"/")
    if raw == b"/":
        names = [b"/"]
    path = b""
    for name in names:
        path = resolve(path, name)
    return path.decode()


def resolved_paths(listing: list[str]) -> list[str]:
    """resolved_path of each path of a listing, each folded from its parent's
    string where the parent came before, as it does in a pre-order: a chain
    of n names then costs n steps, not n * n / 2."""
    folded: dict[bytes, bytes] = {b"": b""}
    out = []
    for listed in listing:
        raw = listed.encode()
        cut = raw.rfind(b"/")
        if raw == b"/" or cut < 0:
            parent, name = b"", raw
        else:
            parent, name = raw[:cut] or b"/", raw[cut + 1:]
        if parent in folded:
            path = resolve(folded[parent], name)
        else:
            path = resolved_path(listed).encode()
        folded[raw] = path
        out.append(path.decode())
    return out


def resolve(prefix: bytes, name: bytes) -> bytes:
    """The iterator's string for name below the node whose string is prefix."""
    if name != b"..":
        return join(prefix, name)
    cut = prefix.rfind(b"/")
    return b"/" if cut <= 0 else prefix[:cut]


def decodes(path: bytes) -> bool:
    try:
        path.decode()
    except UnicodeDecodeError:
        return False
    return True


class ModelWalk:
    """The iterator over a ModelTrie, as far as the model can know it.

    Sibling order is the module's own, so the walk keeps every position
    consistent with what the iterator has yielded so far; one step must match
    some position's next string, or its UnicodeDecodeError when that string
    is not UTF-8. Positions seldom branch: only siblings that yield the same
    outcome (".." and "/" under the root, or two undecodable names) leave
    more than one.
    """

    END = "StopIteration"
    CHANGED = "RuntimeError"
    UNDECODABLE = "UnicodeDecodeError"

    def __init__(self, trie: ModelTrie) -> None:
        self.trie = trie
        self.changes = trie.changes
        # Over an empty trie the module's walk has nothing to be part-way
        # through: it is finished at once and never reports a change.
        self.finished = not trie.root
        # A position is a stack of frames (names from the root to the
        # node, its children not yet yielded, the node's string).
        self.positions = {(((), frozenset(trie.root), b""),)}

    def _node(self, names: tuple[bytes, ...]) -> dict:
        node = self.trie.root
        for name in names:
            node = node[name]
        return node

    def _next(self, position):
        """(outcome, position after it) for every way the step can go."""
        stack = list(position)
        while stack and not stack[-1][1]:
            stack.pop()
        if not stack:
            yield self.END, ()
            return
        names, left, prefix = stack[-1]
        for name in left:
            path = resolve(prefix, name)
            after = [*stack[:-1], (names, left - {name}, prefix)]
            child = self._node((*names, name))
            if child:
                after.append(((*names, name), frozenset(child), path))
            yield (path if decodes(path) else self.UNDECODABLE), tuple(after)

    def expect(self, outcome: bytes | str) -> None:
        """Checks one observed step: a path as bytes, or END, CHANGED, UNDECODABLE."""
        if self.finished:
            assert outcome == self.END, f"a finished walk gave {outcome!r}"
            return
        if self.trie.changes != self.changes:
            assert outcome == self.CHANGED, f"a walk over a changed trie gave {outcome!r}"
            self.finished = True
            return
        allowed = set()
        following = set()
        for position in self.positions:
            for possible, after in self._next(position):
                allowed.add(possible)
                if possible == outcome:
                    following.add(after)
        assert following, f"the walk gave {outcome!r}; the model allows {sorted(map(str, allowed))}"
        self.positions = following
        self.finished = outcome == self.END

    def left(self) -> int:
        """Nodes still to come (the same for every position)."""
        if self.finished or self.trie.changes != self.changes:
            return 0

        def count(node):
            return sum(1 + count(child) for child in node.values())
        position = next(iter(self.positions), ())
        return sum(sum(1 + count(self._node((*names, name))) for name in left)
                   for names, left, _ in position)


def stored_names(path: bytes) -> list[bytes]:
    """The names the trie stores for a path, the root's "/" first for an
    absolute one: empty names and "." dropped, ".." kept as a name."""
    names = [name for name in path.split(b"/") if name and name != b"."]
    return [b"/", *names] if path.startswith(b"/") else names


def spelt(names: list[bytes]) -> bytes:
    """How the listing spells the prefix that names reach."""
    path = b""
    for name in names:
        path = join(path, name)
    return path


def depth(names: list[bytes]) -> int:
    """A prefix's depth: its names, the root's "/" not counted."""
    return len(names) - (names[:1] == [b"/"])


def first_mentions(paths: list[bytes], *, dirs: bool = False,
                   max_depth: int | None = None) -> list[bytes]:
    """The command's lines in the input's order: for each path in turn, the
    prefixes it names that no path before it did, the shortest first. With
    dirs, only the prefixes the path has something below, or its whole
    self when it ends in "/", each once; with max_depth, only those of at
    most that many names, whatever lies below them."""
    printed: dict[bytes, None] = {}
    for path in paths:
        names = stored_names(path)
        last = len(names) if not dirs else len(names) - 1 + path.endswith(b"/")
        for end in range(1, last + 1):
            if max_depth is None or depth(names[:end]) <= max_depth:
                printed.setdefault(spelt(names[:end]))
    return list(printed)
