"""The first round, on a worker: a block of lines cut into pieces by shard.

A range of a named file is read and cut a block at a time, and a part of
a block that repeats its lines is folded down to what its shard's trie
would hold of it, so that what a worker holds grows with what the input
holds, not with its size."""

import os

from pathtrie import _native
from pathtrie.cluster.keys import Router
from pathtrie.errors import InputError, reason
from pathtrie.inputs import CHUNK

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import BinaryIO

    from pathtrie.cluster.planning import NamedFile

BLOCK = 16 << 20           # bytes of a range read and cut at a time
FOLDED = 1 << 20           # bytes of a part, at least, worth trying to fold
TRIAL = 1 << 16            # bytes of a part folded first, to see whether the rest is worth it


def cut_block(block: bytes, separator: bytes, router: Router) -> tuple[bytes, ...]:
    """The first round on one block of lines: its lines joined per shard
    (folded where they repeat), then the keys with paths below them and
    the short ones, each set joined, a separator after each key. Only a
    few bytes objects cross the wire: Dask sends each object of a set or
    list as a frame of its own."""
    parts, keys, short = _native.cut_lines(block, separator=separator, depth=router.depth,
                                           shards=router.shards, bounds=router.bounds or (),
                                           max_depth=router.max_depth,
                                           directories=router.directories)
    if router.directories:
        # A folded part lists its nodes without the "/" that made a line
        # with nothing below it a directory.
        return (*parts, keys, short)
    return (*(folded(part, separator, router.depth) for part in parts), keys, short)


def folded(part: bytes, separator: bytes, depth: int) -> bytes:
    """The part, or the nodes its lines make below the keys' depth, each
    once, when that is much less: the lines that list them make the same
    trie below the keys. A trial on the part's start tells whether it
    repeats itself, without listing a part of distinct paths twice."""
    if len(part) < FOLDED:
        return part
    trial = part[:part.rfind(separator, 0, TRIAL) + 1]
    if 2 * len(listed(trial, separator, depth)) > len(trial):
        return part
    shorter = listed(part, separator, depth)
    return shorter if len(shorter) < len(part) else part


def listed(lines: bytes, separator: bytes, depth: int) -> bytes:
    listing = _native.listing_of([lines], separator=separator, job="listing", shallowest=depth)
    assert isinstance(listing, bytes)
    return listing


def split_keys(keys: bytes, separator: bytes) -> list[bytes]:
    return keys.split(separator)[:-1]


def cut_range(file: NamedFile, name: bytes, start: int, end: int, separator: bytes,
              router: Router) -> tuple[bytes, ...]:
    """The first round on a range of a named file, read and cut a block at
    a time: a block and its parts are all it holds beyond the folded
    parts of the blocks before."""
    parts: list[list[bytes]] = [[] for _ in range(router.shards)]
    keys: set[bytes] = set()
    short: set[bytes] = set()
    for block in range_blocks(file, name, start, end, separator, BLOCK):
        *cut, block_keys, block_short = cut_block(block, separator, router)
        del block
        for pieces, part in zip(parts, cut):
            if part:
                pieces.append(part)
        keys.update(split_keys(block_keys, separator))
        short.update(split_keys(block_short, separator))
    return (*(b"".join(pieces) for pieces in parts), joined(keys, separator),
            joined(short, separator))


def joined(keys: set[bytes], separator: bytes) -> bytes:
    return b"".join(key + separator for key in sorted(keys))


def read_range(file: NamedFile, name: bytes, start: int, end: int, separator: bytes) -> bytes:
    """The whole lines that begin in [start, end) of the file."""
    return b"".join(range_blocks(file, name, start, end, separator, BLOCK))


def range_blocks(file: NamedFile, name: bytes, start: int, end: int, separator: bytes,
                 size: int) -> Iterator[bytes]:
    """The whole lines that begin in [start, end) of the file, in blocks of
    about size bytes (a line longer than that is one block), once it is
    known to be the file the client saw, before and after reading."""
    try:
        with open(file.path, "rb") as stream:
            same_file(file, name, stream)
            at = first_line(stream, start, separator)
            while at < end:
                data = stream.read(min(size, end - at))
                if not data:
                    break
                if not data.endswith(separator):
                    # To the end of the line, past the range's end too.
                    data += read_to(stream, separator)
                at = stream.tell()
                if not data.endswith(separator):
                    data += separator  # the last line of the file
                yield data
            same_file(file, name, stream)
    except OSError as error:
        raise InputError(b"cannot read " + name + b" on a worker: " + reason(error)) from None


def same_file(file: NamedFile, name: bytes, stream: BinaryIO) -> None:
    from pathtrie.cluster.planning import block_digests
    info = os.fstat(stream.fileno())
    if ((info.st_size, info.st_mtime_ns) != (file.size, file.mtime_ns)
            or block_digests(stream.fileno(), info.st_size) != file.digests):
        raise InputError(name + b": the workers see another file at that path than this "
                                b"command does, or it changed during the run")


def first_line(stream: BinaryIO, start: int, separator: bytes) -> int:
    """Where the first line that begins at start or after it begins: a
    line that begins before start belongs to the range before."""
    if not start:
        return 0
    stream.seek(start - 1)
    if stream.read(1) != separator:
        stream.readline() if separator == b"\n" else skip_to(stream, separator)
    return stream.tell()


def read_to(stream: BinaryIO, separator: bytes) -> bytes:
    pieces = []
    while block := stream.read(CHUNK):
        cut = block.find(separator)
        if cut != -1:
            pieces.append(block[:cut + 1])
            stream.seek(cut + 1 - len(block), os.SEEK_CUR)
            break
        pieces.append(block)
    return b"".join(pieces)


def skip_to(stream: BinaryIO, separator: bytes) -> None:
    while block := stream.read(CHUNK):
        cut = block.find(separator)
        if cut != -1:
            stream.seek(cut + 1 - len(block), os.SEEK_CUR)
            return


def cut_block_in_order(block: bytes, separator: bytes, router: Router, task: int,
                       first_line: int = 0) -> tuple[bytes, ...]:
    """The first round on one block in the input's order: each shard's
    lines with their places (folded where they repeat), then the block's
    tops where it first names them; and the block's number of lines."""
    pieces, tops, lines = _native.cut_lines_in_order(
        block, separator=separator, depth=router.depth, shards=router.shards, task=task,
        first_line=first_line, max_depth=router.max_depth, directories=router.directories)
    if not router.directories:
        # A line that names nothing new in its piece prints nothing, but
        # with directories it may still name one.
        pieces = [piece if len(piece) < FOLDED else
                  _native.folded_lines(piece, separator=separator, trial=TRIAL)
                  for piece in pieces]
    return (*pieces, tops, lines.to_bytes(8, "little"))


def cut_range_in_order(file: NamedFile, name: bytes, start: int, end: int, separator: bytes,
                       router: Router, task: int) -> tuple[bytes, ...]:
    """The first round in the input's order on a range of a named file,
    read and cut a block at a time, its lines numbered on across them."""
    parts: list[list[bytes]] = [[] for _ in range(router.shards)]
    tops: list[bytes] = []
    lines = 0
    for block in range_blocks(file, name, start, end, separator, BLOCK):
        *cut, block_tops, block_lines = cut_block_in_order(block, separator, router, task, lines)
        del block
        lines += int.from_bytes(block_lines, "little")
        for pieces, part in zip(parts, cut):
            if part:
                pieces.append(part)
        tops.append(block_tops)
    return (*(b"".join(pieces) for pieces in parts),
            _native.first_tops(tops, separator=separator), lines.to_bytes(8, "little"))


def pick_tops(cut: tuple[bytes, ...]) -> bytes:
    return cut[-2]


def pick_part(cut: tuple[bytes, ...], shard: int) -> bytes:
    return cut[shard]


def pick_keys(cut: tuple[bytes, ...]) -> tuple[bytes, bytes]:
    return cut[-2], cut[-1]
