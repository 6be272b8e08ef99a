"""The command's own errors, each ending the run with one line and exit 2.

Shared by the command and the workers of its --workers road. Every module
here imports little, since every run of the command pays for its imports.
"""

import os


class InputError(Exception):
    """An input that could not be read; the message (bytes) names it."""


class WriteError(Exception):
    """The output could not be written; the message (bytes) says why."""


def reason(error: OSError) -> bytes:
    return (error.strerror or str(error)).encode("utf-8", "backslashreplace")


def bad_descriptor() -> OSError:
    import errno
    return OSError(errno.EBADF, os.strerror(errno.EBADF))
