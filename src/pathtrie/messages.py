"""The command's name and its one-line messages on standard error."""

import os
import sys

PROG = "unique-paths"

INCOMPLETE = b"; the output is incomplete"

# Made before they are needed: when memory has run out, building the line
# could fail too.
OUT_OF_MEMORY_LINE = f"{PROG}: out of memory\n".encode()
OUT_OF_MEMORY_INCOMPLETE_LINE = f"{PROG}: out of memory; the output is incomplete\n".encode()


def complain(message: bytes) -> None:
    """Each line of message on standard error, if there is one."""
    try:
        if sys.stderr is not None:
            sys.stderr.flush()
        data = b"".join(PROG.encode() + b": " + line + b"\n" for line in message.splitlines())
        while data:
            data = data[os.write(2, data):]
    except (OSError, ValueError):
        pass


def out_of_memory(incomplete: bool) -> None:
    """The one line for memory run out, written without making anything."""
    try:
        os.write(2, OUT_OF_MEMORY_INCOMPLETE_LINE if incomplete else OUT_OF_MEMORY_LINE)
    except OSError:
        pass
