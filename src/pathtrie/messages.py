"""The command's name and its one-line messages on standard error."""

import sys

PROG = "unique-paths"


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
