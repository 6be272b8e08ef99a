"""The one-process job on the native road: bytes from the inputs'
descriptors into one trie and its prefixes out to the output's, all in
pathtrie._native, with no Python object per path and nothing decoded, so
nothing escaped: a name that is not UTF-8 goes in and out as its bytes."""

import os

from pathtrie import _native
from pathtrie.cpus import usable_cpus
from pathtrie.errors import InputError, WriteError, reason
from pathtrie.inputs import close_inputs, open_inputs
from pathtrie.messages import INCOMPLETE

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable
    from typing import Literal

    from pathtrie.output import Output
    from pathtrie.progress import Progress


def note_road(road: str) -> None:
    """Tells the tests which road a run took, when they ask for it by naming
    a file in PATHTRIE_ROAD_LOG."""
    log = os.environ.get("PATHTRIE_ROAD_LOG")
    if log:
        with open(log, "a") as noted:
            noted.write(road + "\n")


def progress_reporter(progress: Progress) -> Callable[[int, int | None, bool], None] | None:
    """What the road calls with its counts, or None off a terminal."""
    if progress.stream is None:
        return None

    def report(read: int, printed: int | None, writing: bool) -> None:
        if writing:
            progress.done()  # off the terminal before the output may go there
        elif printed is None:
            progress.update(f"{read:,} paths read")
        elif printed == 0:
            progress.update("listing the prefixes", now_or_never=True)
        else:
            progress.update(f"{printed:,} prefixes printed")
    return report


def job_of(args: argparse.Namespace) -> Literal["input", "listing", "sorted", "count"]:
    """What the native code is to print: the count is the same in every
    order; "listing" is the trie's own order."""
    if args.count:
        return "count"
    if args.order == "trie":
        return "listing"
    return "sorted" if args.order == "sorted" else "input"


def native_road(args: argparse.Namespace, out: Output, separator: bytes,
                progress: Progress) -> None:
    inputs = open_inputs(args.files)
    note_road("native")
    cpus = usable_cpus()
    try:
        _native.write_unique_paths([stream.fileno() for _, stream in inputs], out.fd,
                                   separator=separator, job=job_of(args), directories=args.dirs,
                                   max_depth=args.max_depth, progress=progress_reporter(progress),
                                   on_threads=lambda count: note_road(f"threads {count}"),
                                   jobs=min(args.jobs or cpus, cpus))
    except _native.ReadError as error:
        raise InputError(b"cannot read " + inputs[error.input][0] + b": "
                         + reason(error)) from None
    except _native.WriteError as error:
        raise WriteError(reason(error) + (INCOMPLETE if error.written else b"")) from None
    finally:
        close_inputs(inputs)
        progress.done()
