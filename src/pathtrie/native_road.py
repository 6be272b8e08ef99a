"""The one-process job on the native road: bytes from the inputs'
descriptors into one trie and its prefixes out to the output's, all in
pathtrie._native, with no Python object per path and nothing decoded, so
nothing escaped: a name that is not UTF-8 goes in and out as its bytes."""

import os

from pathtrie import _native
from pathtrie.cpus import usable_cpus
from pathtrie.errors import CommandError, InputError, WriteError, reason
from pathtrie.held_output import cannot_hold, copy_out, held_output, output_is_an_input
from pathtrie.inputs import checked_inputs, quoted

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
        try:
            with open(log, "a") as noted:
                noted.write(road + "\n")
        except OSError as error:
            raise CommandError(b"cannot write PATHTRIE_ROAD_LOG " + quoted(log) + b": "
                               + reason(error)) from None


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
    inputs = checked_inputs(args.files)
    cpus = usable_cpus()
    job = job_of(args)
    # Only the input's order writes before every input is read.
    held = held_output() if job == "input" and output_is_an_input(out, inputs) else None
    try:
        note_road("native")
        # A file goes by its path, opened at its turn; a stream by the
        # descriptor opened for it at the start.
        sources = [each.source if isinstance(each.source, bytes) else each.source.fileno()
                   for each in inputs]
        _native.write_unique_paths(sources, out.fd if held is None else held.fileno(),
                                   separator=separator, job=job,
                                   directories=args.dirs, max_depth=args.max_depth,
                                   progress=progress_reporter(progress),
                                   on_threads=lambda count: note_road(f"threads {count}"),
                                   on_listing=lambda pieces: note_road(f"listing in {pieces} pieces"),
                                   jobs=min(args.jobs or cpus, cpus))
        if held is not None:
            copy_out(held, out)
    except _native.ReadError as error:
        raise InputError(b"cannot read " + inputs[error.input].name + b": " + reason(error),
                         written=error.written and held is None) from None
    except _native.WriteError as error:
        if held is not None:
            raise CommandError(cannot_hold(error)) from None
        raise WriteError(reason(error), written=error.written) from None
    except (_native.Interrupted, _native.OutOfMemory) as error:
        if held is not None:
            error.written = False  # what went out went to the held file
        raise
    finally:
        for each in inputs:
            each.close()
        if held is not None:
            held.close()
        progress.done()
