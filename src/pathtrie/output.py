"""Writing the output straight to standard output's descriptor."""

import os
import sys

from pathtrie.errors import WriteError, bad_descriptor, reason


class Output:
    """A descriptor written to directly: nothing is left in a buffer for the
    interpreter to fail on at exit, and a failed write is reported once."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.written = False  # whether any byte went out: a failure then leaves it incomplete

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.fd, view):]
                self.written = True
        except OSError as error:
            raise WriteError(reason(error)) from None


def standard_output() -> Output:
    if sys.stdout is None:  # started with its descriptor closed
        raise WriteError(reason(bad_descriptor()))
    return Output(sys.stdout.fileno())
