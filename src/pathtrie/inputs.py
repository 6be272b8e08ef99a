"""Checking the inputs, opening them, and reading their lines a block at a time."""

import os
import stat
import sys

from pathtrie.errors import InputError, bad_descriptor, reason
from pathtrie.messages import shell_quoted

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator
    from typing import BinaryIO

CHUNK = 1 << 20           # bytes read at a time


def quoted(name: str) -> bytes:
    """A file's name as the shell shows it: its bytes, whatever they are,
    on one line."""
    return shell_quoted(os.fsencode(name))


class Input:
    """One input of a run and the name its messages give it; its source is
    a stream, opened at the start, or a regular file's path (bytes),
    checked at the start and opened when its turn comes."""

    __slots__ = ("name", "source")

    def __init__(self, name: bytes, source: BinaryIO | bytes) -> None:
        self.name = name
        self.source = source

    def close(self) -> None:
        """Closes the stream opened for it; standard input stays open."""
        stream = self.source
        if not isinstance(stream, bytes) and (sys.stdin is None or stream is not sys.stdin.buffer):
            stream.close()


def checked_inputs(names: list[str]) -> list[Input]:
    """Every input checked before any is read, so that one that cannot be
    read stops the run before it prints anything; only the streams are
    held open from here (closing a FIFO after a look could end its
    writer), so a run over more files than descriptors takes one at a time."""
    inputs: list[Input] = []
    failures: list[bytes] = []
    for name in names or ["-"]:
        try:
            inputs.append(checked(name))
        except InputError as failure:
            failures.append(failure.args[0])
    if failures:
        for given in inputs:
            given.close()
        raise InputError(one_line(failures))
    return inputs


def checked(name: str) -> Input:
    if name == "-":
        return standard_input()
    shown = quoted(name)
    try:
        mode = os.stat(name).st_mode
        if stat.S_ISDIR(mode):
            import errno
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if not stat.S_ISREG(mode):
            return Input(shown, open(name, "rb"))
        # Opened and closed again: the one check that the file system's own
        # rules (modes, ACLs, security modules) let this process read it.
        os.close(os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK))
    except OSError as error:
        raise InputError(b"cannot read " + shown + b": " + reason(error)) from None
    return Input(shown, os.fsencode(name))


def standard_input() -> Input:
    if sys.stdin is None:  # started with its descriptor closed
        raise InputError(b"cannot read standard input: " + reason(bad_descriptor()))
    return Input(b"standard input", sys.stdin.buffer)


def one_line(failures: list[bytes]) -> bytes:
    """The first failure, and how many others there are: one line whatever
    their number, as a glob over many files can fail on all of them."""
    more = len(failures) - 1
    return failures[0] + (b" (and %d more)" % more if more else b"")


def close_inputs(inputs: list[tuple[bytes, BinaryIO]]) -> None:
    for _, stream in inputs:
        if sys.stdin is None or stream is not sys.stdin.buffer:
            stream.close()


def lines_of(given: Input, separator: bytes) -> Iterator[bytes]:
    """The input's records (see records); a file is opened now, at its
    turn, and closed once read."""
    if not isinstance(given.source, bytes):
        yield from records(given.source, given.name, separator)
        return
    try:
        stream = open(given.source, "rb")
    except OSError as error:
        raise InputError(b"cannot read " + given.name + b": " + reason(error)) from None
    with stream:
        yield from records(stream, given.name, separator)


def open_inputs(names: list[str]) -> list[tuple[bytes, BinaryIO]]:
    """Every input opened before any is read, so one that cannot be opened
    stops the run before it prints anything: for a road that needs them
    all open at once."""
    opened: list[tuple[bytes, BinaryIO]] = []
    failures: list[bytes] = []
    for name in names or ["-"]:
        if name == "-":
            if sys.stdin is None:  # started with its descriptor closed
                failures.append(b"cannot read standard input: " + reason(bad_descriptor()))
            else:
                opened.append((b"standard input", sys.stdin.buffer))
            continue
        try:
            opened.append((quoted(name), open(name, "rb")))
        except OSError as error:
            failures.append(b"cannot read " + quoted(name) + b": " + reason(error))
    if failures:
        close_inputs(opened)
        raise InputError(one_line(failures))
    return opened


def records(stream: BinaryIO, name: bytes, separator: bytes) -> Iterator[bytes]:
    """The stream's whole lines, a block at a time, each ending in the
    separator; a last line without one gets it."""
    return whole_lines(blocks(stream, name), separator)


def whole_lines(read_blocks: Iterable[bytes], separator: bytes) -> Iterator[bytes]:
    """The blocks read, cut after their last separator so that each cut
    holds whole lines; a last line without a separator gets it."""
    unfinished: list[bytes] = []  # pieces of a line longer than a block stay apart
    for block in read_blocks:
        cut = block.rfind(separator) + 1
        if not cut:
            unfinished.append(block)
            continue
        yield b"".join([*unfinished, block[:cut]]) if unfinished else block[:cut]
        unfinished = [block[cut:]] if cut < len(block) else []
    if any(unfinished):
        yield b"".join(unfinished) + separator


def blocks(stream: BinaryIO, name: bytes) -> Iterator[bytes]:
    """The stream's bytes about CHUNK at a time, up to the first read that
    gives none. A terminal gives none at a Ctrl-D and can be read again
    after it, so a buffered read, which goes on until it has its size,
    would wait for a second one: each read here is one of the system's."""
    read = getattr(stream, "read1", stream.read)
    while True:
        pieces: list[bytes] = []
        size = 0
        while size < CHUNK:
            try:
                piece = read(CHUNK - size)
            except OSError as error:
                raise InputError(b"cannot read " + name + b": " + reason(error)) from None
            if not piece:
                if pieces:
                    yield b"".join(pieces)
                return
            pieces.append(piece)
            size += len(piece)
        yield pieces[0] if len(pieces) == 1 else b"".join(pieces)
