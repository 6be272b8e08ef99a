"""Reading paths into a trie and writing its prefixes back out as bytes.

Shared by tools/unique-paths and the workers of its --workers road, which
run the same steps on their part of the input. Imports nothing beyond the
standard library and _pathtrie, and little of that, since every run of the
command pays for its imports.
"""

import os
from itertools import islice

import _pathtrie

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator
    from typing import BinaryIO

CHUNK = 1 << 20           # bytes read at a time
BATCH = 1 << 12           # prefixes joined and written at a time
ASCII_WINDOW = 1 << 16    # bytes of a block checked for other than ASCII at a time


class InputError(Exception):
    """An input that could not be read; the message (bytes) names it."""


class WriteError(Exception):
    """The output could not be written; the message (bytes) says why."""


def reason(error: OSError) -> bytes:
    return (error.strerror or str(error)).encode("utf-8", "backslashreplace")


def bad_descriptor() -> OSError:
    import errno
    return OSError(errno.EBADF, os.strerror(errno.EBADF))


def quoted(name: str) -> bytes:
    """A file's name as the shell shows it: its bytes, whatever they are."""
    return b"'" + os.fsencode(name) + b"'"


# The trie stores bytes but hands back str decoded as strict UTF-8, so a
# path that is not UTF-8 goes in escaped: each undecodable byte as \xNN and
# each backslash doubled. The escape never makes or removes a "/", ".", ".."
# or empty component, nor a separator, so the stored prefixes are the same,
# and printing undoes it, on one prefix or on many joined. Paths that are
# UTF-8 without a backslash, nearly all of them, go in unchanged.
def escape(path: bytes) -> bytes:
    text = path.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")
    return text.encode("utf-8")


def unescape(text: bytes) -> bytes:
    if b"\\" not in text:
        return text
    import re
    return re.sub(rb"\\(?:\\|x([0-9a-f]{2}))",
                  lambda m: bytes([int(m[1], 16)]) if m[1] else b"\\", text)


def needs_escape(block: bytes, separator: bytes) -> bool:
    """Whether the lines of a block must go in escaped: it holds a backslash,
    or bytes that are not UTF-8. Only the stretches that hold other than
    ASCII are decoded, each widened to whole lines so that no character is
    cut: a listing is nearly all ASCII, and decoding a whole block makes a
    str of its size, whose fresh memory costs more than the check."""
    if b"\\" in block:
        return True
    if block.isascii():
        return False
    start = 0
    while start < len(block):
        end = start + ASCII_WINDOW
        if block[start:end].isascii():
            start = end
            continue
        first = block.rfind(separator, 0, start) + 1
        last = block.find(separator, end)
        if last < 0:
            last = len(block)
        try:
            block[first:last].decode("utf-8")
        except UnicodeDecodeError:
            return True
        start = last + 1  # past the lines just decoded, which are not decoded again
    return False


def records(stream: BinaryIO, name: bytes, separator: bytes) -> Iterator[bytes]:
    """The stream's whole lines, a block at a time, each ending in the
    separator; a last line without one gets it."""
    unfinished: list[bytes] = []  # pieces of a line longer than a block stay apart
    while True:
        try:
            block = stream.read(CHUNK)
        except OSError as error:
            raise InputError(b"cannot read " + name + b": " + reason(error)) from None
        if not block:
            break
        cut = block.rfind(separator) + 1
        if not cut:
            unfinished.append(block)
            continue
        yield b"".join([*unfinished, block[:cut]]) if unfinished else block[:cut]
        unfinished = [block[cut:]] if cut < len(block) else []
    if any(unfinished):
        yield b"".join(unfinished) + separator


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
    any(map(trie.insert, lines))  # insert gives None: any() runs it on every line
    return len(lines), escaped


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


class Output:
    """A descriptor written to directly: nothing is left in a buffer for the
    interpreter to fail on at exit, and a failed write is reported once."""

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.fd, view):]
        except OSError as error:
            raise WriteError(reason(error)) from None
