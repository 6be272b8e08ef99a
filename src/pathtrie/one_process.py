"""The whole job in this process: one trie, filled, then listed."""

import _pathtrie

from pathtrie.filling import fill
from pathtrie.inputs import close_inputs, open_inputs
from pathtrie.listing import count, encoded

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse

    from pathtrie.output import Output
    from pathtrie.progress import Progress


def one_process(args: argparse.Namespace, out: Output, separator: bytes,
                progress: Progress) -> None:
    trie = _pathtrie.PathTrie()
    inputs = open_inputs(args.files)
    try:
        escaped = fill(trie, inputs, separator, progress)
    finally:
        close_inputs(inputs)
    progress.update("listing the prefixes", now_or_never=True)
    if args.count:
        number = count(trie)
        progress.done()
        out.write(f"{number}\n".encode())
        return
    texts = iter(trie) if args.lazy else trie.get_all_unique_paths()
    written = 0
    for block in encoded(texts, separator, escaped=escaped, ordered=args.sorted):
        progress.done()
        out.write(block)
        if progress.stream is not None:
            written += block.count(separator)
            progress.update(f"{written:,} prefixes printed")
