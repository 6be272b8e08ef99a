"""Inserting the lines read into a trie."""

from itertools import repeat

import _pathtrie

from pathtrie.escaping import escape, needs_escape
from pathtrie.inputs import lines_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathtrie.inputs import Input
    from pathtrie.progress import Progress


def insert_block(trie: _pathtrie.PathTrie, block: bytes, separator: bytes) -> tuple[int, bool]:
    """Inserts the lines of a block that ends in a separator; gives how many
    there were and whether they went in escaped."""
    lines = block.split(separator)
    lines.pop()  # the empty string after the last separator
    # A false alarm (a UTF-8 character cut at a block's end) costs time only:
    # escaping leaves UTF-8 without backslashes as it is.
    escaped = needs_escape(block, separator)
    if escaped:
        lines = [escape(line) for line in lines]
    # insert gives None: any() runs it on every line. Taken from the class,
    # each call goes to the method straight; a bound method would be one
    # more call in between.
    any(map(_pathtrie.PathTrie.insert, repeat(trie), lines))
    return len(lines), escaped


def fill(trie: _pathtrie.PathTrie, inputs: list[Input], separator: bytes,
         progress: Progress) -> bool:
    """Inserts every path read, each input in its turn; says whether any
    went in escaped."""
    escaped = False
    read = 0
    for given in inputs:
        for block in lines_of(given, separator):
            lines, block_escaped = insert_block(trie, block, separator)
            escaped |= block_escaped
            read += lines
            progress.update(f"{read:,} paths read")
    return escaped
