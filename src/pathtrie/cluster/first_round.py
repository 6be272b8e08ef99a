"""The first round, on a worker: a block of lines cut into pieces by shard."""

import os
from bisect import bisect_left

from pathtrie.cluster.keys import Router, below, head
from pathtrie.errors import InputError, reason
from pathtrie.inputs import CHUNK

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import BinaryIO

    from pathtrie.cluster.planning import NamedFile


def cut_block(block: bytes, separator: bytes, router: Router) -> tuple[bytes, ...]:
    """The first round on one block of whole lines: its lines joined per
    shard, then the keys with paths below them and the short ones, each
    set joined, a separator after each key. Only a few bytes objects cross
    the wire: Dask sends each object of a set or list as a frame of its own.

    The lines are sorted first: then every line that begins with a key and
    a "/" stands next to the others that do, and a key is worked out once
    for all of them rather than once a line. The shards get their lines in
    that order too, which is also the order a trie is quickest to fill in.
    """
    lines = block.split(separator)
    lines.pop()
    lines.sort()
    groups: dict[bytes, list[bytes]] = {}
    short: set[bytes] = set()
    depth = router.depth
    start, end = 0, len(lines)
    while start < end:
        line = lines[start]
        key, more = head(line, depth)
        if not more:
            if key:
                short.add(key)
            start += 1
            continue
        # A line that spells its key otherwise ("a//b/c") goes alone.
        above = below(key)
        stop = start + 1
        if line.startswith(above):
            stop = bisect_left(lines, above[:-1] + bytes([above[-1] + 1]), start)
        group = separator.join(lines[start:stop]) + separator
        if key in groups:
            groups[key].append(group)
        else:
            groups[key] = [group]
        start = stop
    parts: list[list[bytes]] = [[] for _ in range(router.shards)]
    for key, pieces in groups.items():
        parts[router.shard(key)] += pieces
    return (*(b"".join(part) for part in parts), joined(groups, separator),
            joined(short, separator))


def joined(keys: Iterable[bytes], separator: bytes) -> bytes:
    return b"".join(key + separator for key in keys)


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
