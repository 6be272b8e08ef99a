"""The first round, on a worker: a block of lines cut into pieces by shard."""

import os

from pathtrie import _native
from pathtrie.cluster.keys import Router
from pathtrie.errors import InputError, reason
from pathtrie.inputs import CHUNK

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

    from pathtrie.cluster.planning import NamedFile


def cut_block(block: bytes, separator: bytes, router: Router) -> tuple[bytes, ...]:
    """The first round on one block of lines: its lines joined per shard,
    then the keys with paths below them and the short ones, each set
    joined, a separator after each key. Only a few bytes objects cross the
    wire: Dask sends each object of a set or list as a frame of its own."""
    parts, keys, short = _native.cut_lines(block, separator=separator, depth=router.depth,
                                           shards=router.shards, bounds=router.bounds or (),
                                           max_depth=router.max_depth,
                                           directories=router.directories)
    return (*parts, keys, short)


def split_keys(keys: bytes, separator: bytes) -> list[bytes]:
    return keys.split(separator)[:-1]


def read_range(file: NamedFile, name: bytes, start: int, end: int, separator: bytes) -> bytes:
    """The whole lines that begin in [start, end) of the file, once it is
    known to be the file the client saw, before and after reading."""
    try:
        with open(file.path, "rb") as stream:
            same_file(file, name, stream)
            data = read_lines(stream, start, end, separator)
            same_file(file, name, stream)
    except OSError as error:
        raise InputError(b"cannot read " + name + b" on a worker: " + reason(error)) from None
    if data and not data.endswith(separator):
        data += separator  # the last line of the file
    return data


def same_file(file: NamedFile, name: bytes, stream: BinaryIO) -> None:
    from pathtrie.cluster.planning import block_digests
    info = os.fstat(stream.fileno())
    if ((info.st_size, info.st_mtime_ns) != (file.size, file.mtime_ns)
            or block_digests(stream.fileno(), info.st_size) != file.digests):
        raise InputError(name + b": the workers see another file at that path than this "
                                b"command does, or it changed during the run")


def read_lines(stream: BinaryIO, start: int, end: int, separator: bytes) -> bytes:
    if start:
        # A line that begins before start belongs to the range before.
        stream.seek(start - 1)
        if stream.read(1) != separator:
            stream.readline() if separator == b"\n" else skip_to(stream, separator)
        start = stream.tell()
        if start >= end:
            return b""
    data = stream.read(end - start)
    if data and not data.endswith(separator):
        data += read_to(stream, separator)
    return data


def read_to(stream: BinaryIO, separator: bytes) -> bytes:
    pieces = []
    while block := stream.read(CHUNK):
        cut = block.find(separator)
        if cut != -1:
            pieces.append(block[:cut + 1])
            break
        pieces.append(block)
    return b"".join(pieces)


def skip_to(stream: BinaryIO, separator: bytes) -> None:
    while block := stream.read(CHUNK):
        cut = block.find(separator)
        if cut != -1:
            stream.seek(cut + 1 - len(block), os.SEEK_CUR)
            return


def cut_range(file: NamedFile, name: bytes, start: int, end: int, separator: bytes,
              router: Router) -> tuple[bytes, ...]:
    return cut_block(read_range(file, name, start, end, separator), separator, router)


def pick_part(cut: tuple[bytes, ...], shard: int) -> bytes:
    return cut[shard]


def pick_keys(cut: tuple[bytes, ...]) -> tuple[bytes, bytes]:
    return cut[-2], cut[-1]
