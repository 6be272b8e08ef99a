"""The second round, on a worker: one shard's trie and its part of the output."""

from typing import Literal, NamedTuple

from pathtrie import _native

Job = Literal["input", "listing", "sorted", "count"]

# Lines of a shard from which its build in byte or the trie's order takes
# threads: fewer than the command's million, since a shard is in memory
# already (300,000 Contents paths sorted: 0.30 s on one thread, 0.19 to
# 0.22 s on three to seven; 130,000: no faster). Its input order and count
# pay from 65,536 lines (twice as fast on two threads), as for a caller's
# list of paths.
THREADING_FROM = 1 << 18


class Spread(NamedTuple):
    """How many threads a shard's build may take, worked out on the worker
    that runs it, whose own threads the client does not know: -j, when
    given, is a ceiling (None: the worker's threads); shards, how many a
    worker is likely to run, at once as far as its threads go."""
    ceiling: int | None
    shards: int
    threading_from: int

    def threads(self) -> int:
        return shard_threads(self.ceiling, worker_threads(), self.shards)


def shard_threads(ceiling: int | None, worker_threads: int, shards: int) -> int:
    """A worker's threads (no more than the ceiling) shared among the shards
    it builds at once: as many as it has threads, or shards, if fewer."""
    usable = worker_threads if ceiling is None else min(ceiling, worker_threads)
    return max(1, usable // max(1, min(worker_threads, shards)))


def worker_threads() -> int:
    """The threads of the worker this runs on; outside one (a shard built
    in this process), the CPUs this process may use."""
    try:
        from distributed import get_worker
        return max(1, get_worker().state.nthreads)
    except (ImportError, ValueError):
        from pathtrie.cpus import usable_cpus
        return usable_cpus()


def build_shard(separator: bytes, depth: int, job: Job, directories: bool, short: bytes,
                spread: Spread, *parts: bytes) -> memoryview | int:
    """The second round: one shard's trie and its nodes below the keys'
    depth (those at it or above are the client's to print), as the part of
    the output it prints, or their number. A sorted shard's part also holds
    the short prefixes of its range (short, joined in byte order) in their
    places. With directories, only the prefixes with another below them
    or named by a line ending in "/". The bytes of a name go in and come
    out as they are. A large shard is built on threads, with the same
    bytes. The part
    comes back as a view: Dask sends a view's memory as it is, where a
    bytes object is pickled and so copied once more on each side."""
    pieces = list(parts)
    listed: bytes | int
    jobs, threading_from = spread.threads(), spread.threading_from
    if job == "sorted":
        listed = _native.listing_of(pieces, separator=separator, job=job, shallowest=depth,
                                    also=short, directories=directories, jobs=jobs,
                                    threading_from=threading_from)
    else:
        listed = _native.listing_of(pieces, separator=separator, job=job, shallowest=depth,
                                    directories=directories, jobs=jobs,
                                    threading_from=threading_from)
    return listed if isinstance(listed, int) else memoryview(listed)


def build_shard_in_order(separator: bytes, depth: int, directories: bool, chunk_bytes: int,
                         spread: Spread, *pieces: bytes
                         ) -> tuple[memoryview, list[tuple[int, int, int]]]:
    """The second round in the input's order: one shard's placed pieces,
    in input order, into a trie, and what it prints below the keys' depth,
    each run with its line's place, in chunks the client fetches in turn;
    with the place of each chunk's first run, its offset and its size. A
    large shard is built on threads, with the same bytes."""
    chunks, table = _native.prints_in_order(list(pieces), separator=separator,
                                            directories=directories, shallowest=depth,
                                            chunk_bytes=chunk_bytes, jobs=spread.threads(),
                                            threading_from=spread.threading_from)
    return memoryview(chunks), table


def table_of(built: tuple[memoryview, list[tuple[int, int, int]]]) -> list[tuple[int, int, int]]:
    return built[1]


def chunk_of(built: tuple[memoryview, list[tuple[int, int, int]]], offset: int,
             size: int) -> memoryview:
    """A view: Dask sends a view's memory as it is."""
    return built[0][offset:offset + size]
