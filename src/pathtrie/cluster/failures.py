"""A cluster's failures as the command's one-line errors."""

from pathtrie.errors import InputError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NoReturn


class ClusterError(Exception):
    """The cluster could not be had or failed; the message (bytes) says how."""


def fail(error: BaseException) -> NoReturn:
    """A task's failure as the command's own error."""
    if type(error).__name__ == "InputError" and error.args and isinstance(error.args[0], bytes):
        raise InputError(error.args[0]) from None
    raise ClusterError(b"the cluster failed: " + describe(error)) from None


def describe(error: BaseException) -> bytes:
    text = str(error).strip().splitlines()
    return (type(error).__name__ + (": " + text[0] if text else "")).encode(
        "utf-8", "backslashreplace")
