"""The first round, on a worker: a block of lines cut into pieces by shard."""

import os
from bisect import bisect_left

from pathtrie.cluster.keys import Router, below, head
from pathtrie.errors import InputError, reason
from pathtrie.inputs import CHUNK

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO


def cut_block(block: bytes, separator: bytes, router: Router) -> tuple[list[bytes], set[bytes],
                                                                       set[bytes]]:
    """The first round on one block of whole lines: its lines joined per
    shard, the keys with paths below them, and the short ones.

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
    return [b"".join(part) for part in parts], set(groups), short


def read_range(path: str, name: bytes, start: int, end: int, separator: bytes) -> bytes:
    """The whole lines that begin in [start, end) of the file."""
    try:
        with open(path, "rb") as stream:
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
    except OSError as error:
        raise InputError(b"cannot read " + name + b": " + reason(error)) from None
    if data and not data.endswith(separator):
        data += separator  # the last line of the file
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


def cut_range(path: str, name: bytes, start: int, end: int, separator: bytes,
              router: Router) -> tuple[list[bytes], set[bytes], set[bytes]]:
    return cut_block(read_range(path, name, start, end, separator), separator, router)


def pick_part(cut: tuple[list[bytes], set[bytes], set[bytes]], shard: int) -> bytes:
    return cut[0][shard]


def pick_keys(cut: tuple[list[bytes], set[bytes], set[bytes]]) -> tuple[set[bytes], set[bytes]]:
    return cut[1], cut[2]
