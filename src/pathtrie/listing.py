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


def encoded(texts: Iterable[str], separator: bytes, *, escaped: bool,
            ordered: bool) -> Iterator[bytes]:
    """The prefixes as bytes, several to a block, each followed by the
    separator; with ordered, in byte order, as `LC_ALL=C sort` gives."""
    if ordered and escaped:
        # The escapes do not sort as the bytes they stand for.
        lines = sorted(unescape(text.encode()) for text in texts)
        for start in range(0, len(lines), BATCH):
            yield separator.join(lines[start:start + BATCH]) + separator
        return
    if ordered:
        # Strict UTF-8 in code point order is also in byte order.
        texts = sorted(texts)
    join = separator.decode().join
    tail = separator.decode()
    texts = iter(texts)
    while batch := list(islice(texts, BATCH)):
        block = (join(batch) + tail).encode()
        yield unescape(block) if escaped else block
