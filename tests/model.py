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

    def insert(self, path: str | bytes | bytearray) -> None:
        path = to_bytes(path)
        if not path:
            return
        node = self.root
        if path.startswith(b"/"):
            node = node.setdefault(b"/", {})
        for component in path.split(b"/"):
            if component and component != b".":
                node = node.setdefault(component, {})

    def clear(self) -> None:
        self.root = {}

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
    names = ["/", *listed[1:].split("/")] if listed.startswith("/") else listed.split("/")
    if listed == "/":
        names = ["/"]
    path = ""
    for name in names:
        if name == "..":
            cut = path.rfind("/")
            path = "/" if cut <= 0 else path[:cut]
        elif path and not path.endswith("/"):
            path = f"{path}/{name}"
        else:
            path += name
    return path
