"""An output that is also one of the run's inputs (`unique-paths 0<>f 1>&0`,
`unique-paths f >>f`): in the input's order the prefixes go out while the
inputs are still read, so they would land on lines not yet read, or be read
back. Such a run writes to an unnamed temporary file instead (in TMPDIR, as
other tools hold their spill) and copies it to the output once every input
is read, which is also when the output's offset is where the reading left it."""

import os
import stat

from pathtrie.errors import CommandError, reason

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

    from pathtrie.inputs import Input
    from pathtrie.output import Output

COPIED = 1 << 20  # bytes copied out at a time


def output_is_an_input(out: Output, inputs: list[Input]) -> bool:
    """Whether the output is a regular file that one of the inputs reads."""
    try:
        written = os.fstat(out.fd)
    except OSError:
        return False  # the write then says what is wrong with it
    if not stat.S_ISREG(written.st_mode):
        return False
    for each in inputs:
        try:
            source = each.source
            read = os.stat(source) if isinstance(source, bytes) else os.fstat(source.fileno())
        except OSError:
            continue  # the read then says what is wrong with it
        if (read.st_dev, read.st_ino) == (written.st_dev, written.st_ino):
            return True
    return False


def held_output() -> BinaryIO:
    import tempfile  # few runs need it, and it costs every run its import
    try:
        return tempfile.TemporaryFile()
    except OSError as error:
        raise CommandError(cannot_hold(error)) from None


def cannot_hold(error: OSError) -> bytes:
    return b"cannot hold the output until the input is read (its file is also an input): " + reason(error)


def copy_out(held: BinaryIO, out: Output) -> None:
    """The held output to the output, from the output's own offset."""
    fd = held.fileno()
    offset = 0
    while True:
        try:
            block = os.pread(fd, COPIED, offset)
        except OSError as error:
            raise CommandError(cannot_hold(error), written=out.written > 0) from None
        if not block:
            return
        out.write(block)
        offset += len(block)
