"""The second round, on a worker: one shard's trie and its part of the output."""

import _pathtrie

from pathtrie.escaping import escape, needs_escape, unescape
from pathtrie.listing import count, encoded


def build_shard(separator: bytes, depth: int, mode: str, short: bytes,
                *parts: bytes) -> bytes | int:
    """The second round: one shard's trie, and its part of the output."""
    lines: list[bytes] = []
    for part in parts:
        lines += part.split(separator)[:-1]
    # Sorted runs, one from each first-round task: merged in one pass.
    lines.sort()
    escaped = any(needs_escape(part, separator) for part in parts)
    if escaped:
        lines = [escape(line) for line in lines]
    trie = _pathtrie.PathTrie()
    any(map(trie.insert, lines))  # insert gives None: any() runs it on every line
    del lines
    if mode == "count":
        return count(trie)
    listing = trie.get_all_unique_paths()
    # A node at depth d has d - 1 slashes in its path ("/" itself has one);
    # those at the key's depth or above are the client's to print.
    deep = [text for text in listing if text.count("/") >= depth]
    if depth == 1 and "/" in deep:
        deep.remove("/")
    if mode == "sorted":
        lines = [unescape(text.encode()) for text in deep] if escaped else \
                [text.encode() for text in deep]
        lines += short.split(separator)[:-1]
        lines.sort()
        return separator.join(lines) + separator if lines else b""
    return b"".join(encoded(deep, separator, escaped=escaped, ordered=False))
