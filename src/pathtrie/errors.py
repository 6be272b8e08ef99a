"""The command's own errors, each ending the run with one line and exit 2.

Shared by the command and the workers of its --workers road. Every module
here imports little, since every run of the command pays for its imports.
"""

import os


class CommandError(Exception):
    """A failure that ends the run; the message (bytes) is its line.
    written: whether output had gone out by then, as the road that raised
    it knows (the Python roads' output counts its own bytes)."""

    def __init__(self, message: bytes, *, written: bool = False) -> None:
        super().__init__(message)
        self.written = written


class InputError(CommandError):
    """An input that could not be read; the message names it."""


class WriteError(CommandError):
    """The output could not be written; the message says why."""


def reason(error: OSError) -> bytes:
    return (error.strerror or str(error)).encode("utf-8", "backslashreplace")


def bad_descriptor() -> OSError:
    import errno
    return OSError(errno.EBADF, os.strerror(errno.EBADF))
