"""The second round, on a worker: one shard's trie and its part of the output."""

from pathtrie import _native


def build_shard(separator: bytes, depth: int, mode: str, short: bytes,
                *parts: bytes) -> bytes | int:
    """The second round: one shard's trie and its nodes below the keys'
    depth (those at it or above are the client's to print), as the part of
    the output it prints, or their number. A sorted shard's part also holds
    the short prefixes of its range (short, joined in byte order) in their
    places. The bytes of a name go in and come out as they are."""
    pieces = list(parts)
    if mode == "count":
        return _native.listing_of(pieces, separator=separator, job="count", shallowest=depth)
    if mode == "sorted":
        return _native.listing_of(pieces, separator=separator, job="sorted", shallowest=depth,
                                  also=short)
    return _native.listing_of(pieces, separator=separator, job="listing", shallowest=depth)
