"""The client's plan: where each input is read, and the keys' depth and
ranges, chosen from a sample of the input."""

import os
from itertools import accumulate, chain
from typing import NamedTuple

from pathtrie.cluster.keys import below, head
from pathtrie.errors import InputError, reason
from pathtrie.inputs import whole_lines

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import BinaryIO

    Inputs = list[tuple[bytes, BinaryIO]]

PART = 16 << 20            # bytes of input per shard, about, past one shard per worker
MOST_SHARDS = 4            # per worker
MAX_DEPTH = 6              # deeper keys would make most directories short prefixes
SAMPLE_WINDOWS = 32        # places in the named files looked at to choose the depth
SAMPLE_WINDOW = 1 << 15    # bytes looked at in each
PIECE = 16 << 20           # bytes of a stream sent to a first-round task at a time
CHECKED_BLOCKS = 8         # places in a named file whose bytes every worker checks
CHECKED_BLOCK = 1 << 12    # bytes checked at each


def sample_lines(inputs: Inputs, files: list[NamedFile | None], separator: bytes
                 ) -> tuple[list[bytes], list[Iterator[bytes] | None], int]:
    """Lines from across the files that workers read, and from the first
    block of each stream; a stream's blocks, that one first, are handed back
    to be sent; and the size of the input as far as it is known: the
    files' and those first blocks'."""
    sizes = [file.size if file else None for file in files]
    total = sum(size for size in sizes if size is not None)
    lines: list[bytes] = []
    streams: list[Iterator[bytes] | None] = []
    known = total
    spots = [(total * i) // SAMPLE_WINDOWS for i in range(SAMPLE_WINDOWS)] if total else []
    offsets = [0, *accumulate(size or 0 for size in sizes)]
    for index, ((name, stream), size) in enumerate(zip(inputs, sizes)):
        if size is None:
            blocks = stream_blocks(stream, name, separator)
            first = next(blocks, b"")
            known += len(first)
            lines += sample_of_block(first, separator)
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
    return lines, streams, known


def sample_of_block(block: bytes, separator: bytes) -> list[bytes]:
    """Lines from windows across a block, as many as from the named
    files: all of a block's lines would cost the depth's choice seconds."""
    if len(block) <= SAMPLE_WINDOWS * SAMPLE_WINDOW:
        return block.split(separator)[:-1]
    lines: list[bytes] = []
    for index in range(SAMPLE_WINDOWS):
        spot = (len(block) * index) // SAMPLE_WINDOWS
        lines += block[spot:spot + SAMPLE_WINDOW].split(separator)[1:-1]
    return lines


def file_size(stream: BinaryIO) -> int | None:
    """The size of a regular file, which workers can read in ranges; None
    for a stream, which the client must read and send, and for a file
    whose size cannot be trusted: size 0 (those of /proc), or bytes past
    it (a file of /sys, or one still growing)."""
    import stat
    try:
        info = os.fstat(stream.fileno())
        if not (stat.S_ISREG(info.st_mode) and stream.seekable()) or info.st_size == 0:
            return None
        if os.pread(stream.fileno(), 1, info.st_size):
            return None
    except OSError:
        return None
    return info.st_size


class NamedFile(NamedTuple):
    """A named file as the client sees it, which each worker checks it sees
    too, before and after reading its range: its absolute path, size,
    modification time and digests of blocks from across it."""
    path: str
    size: int
    mtime_ns: int
    digests: tuple[tuple[int, int], ...]


def named_file(stream: BinaryIO) -> NamedFile | None:
    """A named regular file, which workers read in ranges; None for
    standard input and other streams, whose bytes the client reads and
    sends: they are the user's, and so is their offset."""
    import sys
    if sys.stdin is not None and stream is sys.stdin.buffer:
        return None
    size = file_size(stream)
    if size is None:
        return None
    info = os.fstat(stream.fileno())
    # Relative to the client's folder, which a worker does not share.
    path = os.path.abspath(stream.name)
    return NamedFile(path, size, info.st_mtime_ns, block_digests(stream.fileno(), size))


def block_digests(fd: int, size: int) -> tuple[tuple[int, int], ...]:
    import zlib
    spots = sorted({(size * i) // CHECKED_BLOCKS for i in range(CHECKED_BLOCKS)}
                   | {max(0, size - CHECKED_BLOCK)})
    return tuple((spot, zlib.crc32(os.pread(fd, CHECKED_BLOCK, spot))) for spot in spots)


def stream_blocks(stream: BinaryIO, name: bytes, separator: bytes) -> Iterator[bytes]:
    """Blocks of whole lines of about PIECE bytes, each read whole: a read
    gives less than it asks for only at the end, so it ends there, at a
    terminal's first Ctrl-D as on the native road, never asking again."""
    return whole_lines(whole_reads(stream, name, separator), separator)


def whole_reads(stream: BinaryIO, name: bytes, separator: bytes) -> Iterator[bytes]:
    """The stream PIECE bytes at a time up to its first short read; that
    last read is given its separator, so that it goes out whole, as one
    block: a stream shorter than PIECE is all in its first block, the one
    that is sampled."""
    while True:
        try:
            block = stream.read(PIECE)
        except OSError as error:
            raise InputError(b"cannot read " + name + b": " + reason(error)) from None
        if len(block) < PIECE:
            if block:
                yield block if block.endswith(separator) else block + separator
            return
        yield block


def choose_depth(lines: list[bytes], workers: int) -> int:
    """The smallest depth at which no key holds more than a share of the
    sample that one worker could carry alone twice over. A key too large
    to cut, whose lines mostly have nothing below the next depth (the
    names of one directory, or the top of a flat listing: depth 0), goes
    whole to one worker instead: past it, those names would be keys, and
    the client's to print."""
    from collections import Counter
    limit = max(1, len(lines) // (2 * workers))
    # Each distinct line once, with its weight: a listing that repeats
    # itself is looked at in what it holds.
    weights = Counter(lines)
    for depth in range(1, MAX_DEPTH + 1):
        counts: dict[bytes, int] = {}
        short = 0
        for line, weight in weights.items():
            key, more = head(line, depth)
            if more:
                counts[key] = counts.get(key, 0) + weight
            else:
                short += weight
        if 2 * short > len(lines):
            return depth - 1
        if not counts or max(counts.values()) <= limit or len(counts) > len(lines) // 8:
            return depth
    return MAX_DEPTH


def shards_per_worker(size: int, workers: int, ceiling: int | None = None) -> int:
    """One shard per worker for a small input. A larger one is cut finer:
    the client fetches the first parts, which it must write itself, while
    the last ones are still built, and each extra shard costs the
    scheduler a task per first-round task. No more than the ceiling on a
    worker's threads, when there is one: a worker may build all of its
    shards at once."""
    most = MOST_SHARDS if ceiling is None else max(1, min(MOST_SHARDS, ceiling))
    return max(1, min(most, size // (workers * PART)))


def range_bounds(lines: list[bytes], depth: int, shards: int) -> list[bytes]:
    """Where shards of about equal size start, in the byte order of what
    their paths begin with."""
    starts = sorted(below(key) for key, more in (head(line, depth) for line in lines) if more)
    if not starts:
        return []
    bounds = {starts[(len(starts) * i) // shards] for i in range(1, shards)}
    return sorted(bounds)
