"""A trie's prefixes as the bytes the command prints, or their number."""

from itertools import islice

import _pathtrie

from pathtrie.escaping import unescape

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator

BATCH = 1 << 12           # prefixes joined and written at a time


def count(trie: _pathtrie.PathTrie) -> int:
    """The number of prefixes a listing would hold: one step of the lazy
    walk per node, each string dropped before the next is made, where a
    listing would hold them all at once."""
    steps = 0
    for steps, _ in enumerate(trie, 1):
        pass
    return steps


def encoded(texts: Iterable[str], separator: bytes, *, escaped: bool) -> Iterator[bytes]:
    """The prefixes as bytes, several to a block, each followed by the
    separator, in the order they come."""
    join = separator.decode().join
    tail = separator.decode()
    texts = iter(texts)
    while batch := list(islice(texts, BATCH)):
        block = (join(batch) + tail).encode()
        yield unescape(block) if escaped else block
