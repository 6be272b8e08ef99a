"""The client's plan: where each input is read, and the keys' depth and
ranges, chosen from a sample of the input."""

import os
from itertools import accumulate, chain

from pathtrie.cluster.keys import below, head
from pathtrie.errors import InputError, reason

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import BinaryIO

    Inputs = list[tuple[bytes, BinaryIO]]

MAX_DEPTH = 6              # deeper keys would make most directories short prefixes
SAMPLE_WINDOWS = 32        # places in the named files looked at to choose the depth
SAMPLE_WINDOW = 1 << 15    # bytes looked at in each
PIECE = 64 << 20           # bytes of a stream sent to a first-round task at a time


def sample_lines(inputs: Inputs, paths: list[str | None],
                 separator: bytes) -> tuple[list[bytes], list[Iterator[bytes] | None]]:
    """Lines from across the files that workers read, and from the first
    block of each stream; a stream's blocks, that one first, are handed back
    to be sent."""
    sizes = [file_size(stream) if path else None for (_, stream), path in zip(inputs, paths)]
    total = sum(size for size in sizes if size is not None)
    lines: list[bytes] = []
    streams: list[Iterator[bytes] | None] = []
    spots = [(total * i) // SAMPLE_WINDOWS for i in range(SAMPLE_WINDOWS)] if total else []
    offsets = [0, *accumulate(size or 0 for size in sizes)]
    for index, ((name, stream), size) in enumerate(zip(inputs, sizes)):
        if size is None:
            blocks = stream_blocks(stream, name, separator)
            first = next(blocks, b"")
            lines += first.split(separator)[:-1]
            streams.append(chain([first] if first else [], blocks))
            continue
        streams.append(None)
        for spot in spots:
            if offsets[index] <= spot < offsets[index + 1]:
                try:
                    stream.seek(spot - offsets[index])
                    window = stream.read(SAMPLE_WINDOW)
                except OSError as error:
                    raise InputError(b"cannot read " + name + b": " + reason(error)) from None
                lines += window.split(separator)[1:-1]
    return lines, streams


def file_size(stream: BinaryIO) -> int | None:
    """The size of a regular file, which workers can read in ranges; None
    for a stream, which the client must read and send."""
    import stat
    try:
        info = os.fstat(stream.fileno())
    except OSError:
        return None
    if not (stat.S_ISREG(info.st_mode) and stream.seekable()):
        return None
    return info.st_size


def opened_as(fd: int) -> str | None:
    """The name under which another process on this machine can open the
    regular file behind a descriptor (standard input or output), if any."""
    import stat
    try:
        info = os.fstat(fd)
        path = os.readlink(f"/proc/self/fd/{fd}")
        found = os.stat(path)
    except OSError:
        return None
    same = (found.st_dev, found.st_ino) == (info.st_dev, info.st_ino)
    return path if same and stat.S_ISREG(info.st_mode) else None


def worker_path(stream: BinaryIO, local: bool) -> str | None:
    """Where workers open a named file (at the same path on every machine,
    for a cluster elsewhere) or, on this machine, the file behind standard
    input when it is one; None when the client must send what it reads."""
    import sys
    if sys.stdin is not None and stream is sys.stdin.buffer:
        # At its start: "{ read -r first; unique-paths ...; } < file" has read some.
        if not local or file_size(stream) is None or stream.tell() != 0:
            return None
        return opened_as(stream.fileno())
    return os.path.abspath(stream.name) if file_size(stream) is not None else None


def stream_blocks(stream: BinaryIO, name: bytes, separator: bytes) -> Iterator[bytes]:
    """Blocks of whole lines of about PIECE bytes."""
    from pathtrie.inputs import records
    gathered: list[bytes] = []
    size = 0
    for block in records(stream, name, separator):
        gathered.append(block)
        size += len(block)
        if size >= PIECE:
            yield b"".join(gathered)
            gathered, size = [], 0
    if gathered:
        yield b"".join(gathered)


def choose_depth(lines: list[bytes], workers: int) -> int:
    """The smallest depth at which no key holds more than a share of the
    sample that one worker could carry alone twice over."""
    limit = max(1, len(lines) // (2 * workers))
    depth = 1
    for depth in range(1, MAX_DEPTH + 1):
        counts: dict[bytes, int] = {}
        for line in lines:
            key, more = head(line, depth)
            if more:
                counts[key] = counts.get(key, 0) + 1
        if not counts or max(counts.values()) <= limit or len(counts) > len(lines) // 8:
            break
    return depth


def range_bounds(lines: list[bytes], depth: int, shards: int) -> list[bytes]:
    """Where shards of about equal size start, in the byte order of what
    their paths begin with."""
    starts = sorted(below(key) for key, more in (head(line, depth) for line in lines) if more)
    if not starts:
        return []
    bounds = {starts[(len(starts) * i) // shards] for i in range(1, shards)}
    return sorted(bounds)
