"""The second round, on a worker: one shard's trie and its part of the output."""

from typing import Literal

from pathtrie import _native

Job = Literal["input", "listing", "sorted", "count"]


def build_shard(separator: bytes, depth: int, job: Job, directories: bool, short: bytes,
                *parts: bytes) -> memoryview | int:
    """The second round: one shard's trie and its nodes below the keys'
    depth (those at it or above are the client's to print), as the part of
    the output it prints, or their number. A sorted shard's part also holds
    the short prefixes of its range (short, joined in byte order) in their
    places. With directories, only the prefixes with another below them
    or named by a line ending in "/". The bytes of a name go in and come
    out as they are. The part
    comes back as a view: Dask sends a view's memory as it is, where a
    bytes object is pickled and so copied once more on each side."""
    pieces = list(parts)
    listed: bytes | int
    if job == "sorted":
        listed = _native.listing_of(pieces, separator=separator, job=job, shallowest=depth,
                                    also=short, directories=directories)
    else:
        listed = _native.listing_of(pieces, separator=separator, job=job, shallowest=depth,
                                    directories=directories)
    return listed if isinstance(listed, int) else memoryview(listed)


def build_shard_in_order(separator: bytes, depth: int, directories: bool, chunk_bytes: int,
                         *pieces: bytes) -> tuple[memoryview, list[tuple[int, int, int]]]:
    """The second round in the input's order: one shard's placed pieces,
    in input order, into a trie, and what it prints below the keys' depth,
    each run with its line's place, in chunks the client fetches in turn;
    with the place of each chunk's first run, its offset and its size."""
    chunks, table = _native.prints_in_order(list(pieces), separator=separator,
                                            directories=directories, shallowest=depth,
                                            chunk_bytes=chunk_bytes)
    return memoryview(chunks), table


def table_of(built: tuple[memoryview, list[tuple[int, int, int]]]) -> list[tuple[int, int, int]]:
    return built[1]


def chunk_of(built: tuple[memoryview, list[tuple[int, int, int]]], offset: int,
             size: int) -> memoryview:
    """A view: Dask sends a view's memory as it is."""
    return built[0][offset:offset + size]
