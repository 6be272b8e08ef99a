"""Writing the output straight to standard output's descriptor."""

import errno
import os
import sys

from pathtrie.errors import WriteError, bad_descriptor, reason


class Output:
    """A descriptor written to directly: nothing is left in a buffer for the
    interpreter to fail on at exit, and a failed write is reported once.
    It counts what it has written, so that a run that fails after the
    first byte can say that the output is incomplete."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.written = 0

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                done = os.write(self.fd, view)
                self.written += done
                view = view[done:]
        except OSError as error:
            if error.errno == errno.EPIPE:
                reader_gone()
            raise WriteError(reason(error)) from None


def reader_gone() -> None:
    """Dies of SIGPIPE, as the command does wherever that signal is not
    ignored: a run that ignores it (the cluster's, whose connections may
    close under it) still ends quietly when the output's reader goes away."""
    import signal
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)


def standard_output() -> Output:
    if sys.stdout is None:  # started with its descriptor closed
        raise WriteError(reason(bad_descriptor()))
    return Output(sys.stdout.fileno())


def flush_text_output() -> None:
    """Writes out now what went through sys.stdout (argparse's help, the
    version), so that a failure ends in the command's one line rather than
    in the interpreter's complaint as it exits."""
    if sys.stdout is None:
        return
    try:
        sys.stdout.flush()
    except OSError as error:
        # What failed stays in the buffer, and the interpreter would try it
        # again at exit: from here on it goes nowhere.
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
            os.close(null)
        except (OSError, ValueError):
            pass
        raise WriteError(reason(error)) from None
