"""The --lazy job, in this process: one _pathtrie trie, filled, then
walked with the module's iterator, with the names that are not UTF-8
escaped on the way in. Every other job in one process takes the native
road (pathtrie.native_road), which needs nothing of this module's."""

import _pathtrie

from pathtrie.filling import fill
from pathtrie.inputs import checked_inputs
from pathtrie.listing import count, encoded
from pathtrie.native_road import note_road

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse

    from pathtrie.output import Output
    from pathtrie.progress import Progress


def one_process(args: argparse.Namespace, out: Output, separator: bytes,
                progress: Progress) -> None:
    trie = _pathtrie.PathTrie()
    inputs = checked_inputs(args.files)
    try:
        note_road("python")
        escaped = fill(trie, inputs, separator, progress)
    finally:
        for each in inputs:
            each.close()
    progress.update("listing the prefixes", now_or_never=True)
    if args.count:
        number = count(trie)
        progress.done()
        out.write(f"{number}\n".encode())
        return
    written = 0
    for block in encoded(iter(trie), separator, escaped=escaped):
        progress.done()
        out.write(block)
        if progress.stream is not None:
            written += block.count(separator)
            progress.update(f"{written:,} prefixes printed")
