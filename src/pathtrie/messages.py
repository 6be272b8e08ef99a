"""The command's name and its one-line messages on standard error."""

import os
import sys

PROG = "unique-paths"

INCOMPLETE = b"; the output is incomplete"

# Made before they are needed: when memory has run out, building the line
# could fail too.
OUT_OF_MEMORY_LINE = f"{PROG}: out of memory\n".encode()
OUT_OF_MEMORY_INCOMPLETE_LINE = f"{PROG}: out of memory; the output is incomplete\n".encode()


# Bytes that would break a message's line or act on the terminal, each
# written in $'...' as the shell's escape for it.
CONTROL_BYTES = bytes([*range(0x20), 0x7F])
SHELL_ESCAPES = {0x07: b"\\a", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0B: b"\\v",
                 0x0C: b"\\f", 0x0D: b"\\r"}


def shell_quoted(name: bytes) -> bytes:
    """A name as a shell would read it back, always on one line: in single
    quotes, a quote in it as '\\'', each run of control bytes in $'...'
    between them ('no'$'\\n''such'). Other bytes, UTF-8 or not, are its
    own, as the file system holds them."""
    if not holds_control_bytes(name):
        return b"'" + name.replace(b"'", b"'\\''") + b"'"
    pieces: list[bytes] = []
    start = 0
    while start < len(name):
        control = name[start] in CONTROL_BYTES
        end = start
        while end < len(name) and (name[end] in CONTROL_BYTES) == control:
            end += 1
        run = name[start:end]
        if control:
            pieces.append(b"$'" + b"".join(SHELL_ESCAPES.get(byte, b"\\%03o" % byte)
                                            for byte in run) + b"'")
        else:
            pieces.append(shell_quoted(run))
        start = end
    return b"".join(pieces)


def holds_control_bytes(name: bytes) -> bool:
    return len(name.translate(None, CONTROL_BYTES)) != len(name)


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
