"""Opening the inputs and reading their lines a block at a time."""

import os
import sys

from pathtrie.errors import InputError, bad_descriptor, reason

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import BinaryIO

CHUNK = 1 << 20           # bytes read at a time


def quoted(name: str) -> bytes:
    """A file's name as the shell shows it: its bytes, whatever they are."""
    return b"'" + os.fsencode(name) + b"'"


def open_inputs(names: list[str]) -> list[tuple[bytes, BinaryIO]]:
    """Every input opened before any is read, so one that cannot be opened
    stops the run before it prints anything."""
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
        raise InputError(b"\n".join(failures))
    return opened


def close_inputs(inputs: list[tuple[bytes, BinaryIO]]) -> None:
    for _, stream in inputs:
        if sys.stdin is None or stream is not sys.stdin.buffer:
            stream.close()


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
