"""A cluster's failures as the command's one-line errors."""

from pathtrie.errors import InputError
from pathtrie.messages import INCOMPLETE

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NoReturn


CANCELLED = ("FuturesCancelledError", "FutureCancelledError", "CancelledError")


class ClusterError(Exception):
    """The cluster could not be had or failed; the message (bytes) says how."""


def fail(error: BaseException, sent: list[bytes], incomplete: bytes = b"") -> NoReturn:
    """A task's failure as the command's own error. The blocks of the
    streams the client sent (named in sent) are held by one worker each
    and cannot be made again: when one is lost, Dask cancels what
    depends on it."""
    if type(error).__name__ == "InputError" and error.args and isinstance(error.args[0], bytes):
        raise InputError(error.args[0] + (INCOMPLETE if incomplete else b"")) from None
    failed = b"the cluster failed" + incomplete + b": "
    if sent and type(error).__name__ in CANCELLED:
        raise ClusterError(failed + b"a block of " + sent[0] + b" was lost with the worker "
                           b"that held it") from None
    raise ClusterError(failed + describe(error)) from None


def describe(error: BaseException) -> bytes:
    """The error's type and first line, and then those of what caused it
    when it says no more than that something failed ("Nanny failed to
    start.")."""
    described = type(error).__name__.encode() + (b": " + first_line(error) if str(error) else b"")
    cause = error.__cause__
    if cause is not None and cause is not error:
        described += b" (" + describe(cause) + b")"
    return described


def first_line(error: BaseException) -> bytes:
    """The first line of what the error says, with the next one where the
    first only leads to it ("4 Futures cancelled:", "... malformed,
    original error message:")."""
    lines = [line.strip() for line in str(error).strip().splitlines() if line.strip()]
    if not lines:
        return b""
    text = lines[0]
    if text.endswith(":") and len(lines) > 1:
        text += " " + lines[1]
    return text.encode("utf-8", "backslashreplace")
