"""The command's name and its one-line messages on standard error."""

import os
import sys

PROG = "unique-paths"

# Made before they are needed: when memory has run out, making them may fail.
OUT_OF_MEMORY = f"{PROG}: out of memory\n".encode()
OUT_OF_MEMORY_INCOMPLETE = f"{PROG}: out of memory; the output is incomplete\n".encode()


def complain(message: bytes) -> None:
    """Each line of message on standard error, if there is one."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.flush()
        sys.stderr.buffer.write(b"".join(PROG.encode() + b": " + line + b"\n"
                                         for line in message.splitlines()))
        sys.stderr.buffer.flush()
    except OSError:
        pass


def out_of_memory(incomplete: bool) -> None:
    """The one line for memory run out, written without making anything."""
    try:
        os.write(2, OUT_OF_MEMORY_INCOMPLETE if incomplete else OUT_OF_MEMORY)
    except OSError:
        pass
