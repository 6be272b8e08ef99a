"""The second round, on a worker: one shard's trie and its part of the output."""

from typing import Literal

from pathtrie import _native

Job = Literal["listing", "sorted", "count"]


def build_shard(separator: bytes, depth: int, job: Job, short: bytes,
                *parts: bytes) -> bytes | int:
    """The second round: one shard's trie and its nodes below the keys'
    depth (those at it or above are the client's to print), as the part of
    the output it prints, or their number. A sorted shard's part also holds
    the short prefixes of its range (short, joined in byte order) in their
    places. The bytes of a name go in and come out as they are."""
    if job == "sorted":
        return _native.listing_of(list(parts), separator=separator, job=job, shallowest=depth,
                                  also=short)
    return _native.listing_of(list(parts), separator=separator, job=job, shallowest=depth)


def slice_of(part: bytes, index: int, slices: int) -> memoryview:
    """One of a part's slices of about equal size, in order, sent on its own
    so that the client writes one while it fetches the next. A view, not
    bytes: Dask sends a view's memory as it is, where a bytes object is
    pickled and copied again on each side."""
    step = -(-len(part) // slices)
    return memoryview(part)[index * step:(index + 1) * step]
