"""The input's order on a cluster, byte for byte as one process prints it.

Every line the first round keeps carries its place: its task, and its line
in the task. Each task also gives its tops (each line's key, or the whole
of a line that ends at the key's depth or above) where it first names
them, and the client works out from them, in task order, where each prefix
at or above the key's depth is first printed. Each shard inserts its
placed lines in input order and prints what one process would print below
the keys, each run with its line's place, in chunks of bounded size. The
client fetches the chunks in the order of their first places, a bounded
window ahead, and merges them with its own prints by place (a line's own
prefixes above the key come first: they are shallower), writing every byte
itself."""

from pathtrie import _native
from pathtrie.cluster.failures import fail
from pathtrie.cluster.fetching import SLICE, Fetched
from pathtrie.cluster.first_round import (cut_block_in_order, cut_range_in_order,
                                          pick_tops)
from pathtrie.cluster.shards import build_shard_in_order, chunk_of, table_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from pathtrie.cluster.job import Clock, Inputs, Plan
    from pathtrie.output import Output

END = (1 << 64) - 1        # past every place
LEAST_CHUNK = 1 << 20      # bytes of a shard's prints fetched at a time, at least


def chunk_bytes(shards: int, ahead: int) -> int:
    """What a shard's chunk holds, about: the client holds one of each
    shard's while it merges (an eighth of what it may hold ahead), a
    window of as many again fetched ahead, and what it merges from them,
    which is no more: a fetched chunk is not held again by its bytes."""
    return max(LEAST_CHUNK, min(SLICE, ahead // (8 * max(1, shards))))


def window(shards: int, size: int, ahead: int) -> int:
    """How many chunks are fetched ahead of the merge."""
    return max(1, min(ahead // (8 * size), 2 * shards))


class Merge:
    """The client's prints and the shards' chunks merged by place. The
    chunks come in the order of their first places: everything placed
    before the next one's first place is in by then, since each shard's
    chunks follow each other in place order."""

    def __init__(self, upper: bytes, order: list[tuple[int, int, int, int]], shards: int) -> None:
        self.order = order  # each chunk's first place, shard, offset and size
        self.taken = 0
        self.chunks: list[Any] = [upper, *[None] * shards]
        self.cursors = [0] * (3 * (shards + 1))  # each chunk's, as merged_runs keeps them

    def done(self) -> bool:
        return self.taken == len(self.order)

    def take(self, chunk: Any) -> None:
        """The next chunk in order, in place of its shard's last, which is
        merged all through by then."""
        shard = self.order[self.taken][1]
        self.chunks[shard + 1] = chunk
        self.cursors[3 * (shard + 1):3 * (shard + 2)] = [0, 0, 0]
        self.taken += 1

    def merged(self) -> bytes:
        """What can be written before the next chunk is taken."""
        bound = END if self.done() else self.order[self.taken][0]
        merged, self.cursors = _native.merged_runs(self.chunks, self.cursors, bound)
        return merged


def chunk_order(tables: list[list[tuple[int, int, int]]]) -> list[tuple[int, int, int, int]]:
    return sorted((first, shard, offset, size) for shard, table in enumerate(tables)
                  for first, offset, size in table)


def run_in_order(client: Any, planned: Plan, inputs: Inputs, out: Output, clock: Clock) -> None:
    from pathtrie.cluster.job import AHEAD, first_round, next_part, parts_and_picked
    depth, router, separator = planned.depth, planned.router, planned.separator
    cuts, _, sent = first_round(client, planned, inputs, cut_range_in_order,
                                cut_block_in_order, placed=True)
    parts, tops = parts_and_picked(client, cuts, router.shards, pick_tops, sent)
    upper = _native.upper_prints(tops, separator=separator)
    del tops
    clock.lap("first round")
    size = chunk_bytes(router.shards, AHEAD)
    built = [client.submit(build_shard_in_order, separator, depth, router.directories, size,
                           planned.spread, *parts[shard], pure=False)
             for shard in range(router.shards)]
    del parts
    try:
        # Any line may be any shard's: nothing is written before all are built.
        tables = client.gather([client.submit(table_of, shard, pure=False) for shard in built])
    except Exception as error:
        fail(error, sent)
    order = chunk_order(tables)
    futures = [client.submit(chunk_of, built[shard], offset, length, pure=False)
               for _, shard, offset, length in order]
    del built
    write_in_order(out, Merge(upper, order, router.shards),
                   Fetched(futures, window(router.shards, size, AHEAD), sliced=False), clock, sent,
                   next_part)
    clock.lap("writing")


def write_in_order(out: Output, merge: Merge, fetched: Fetched, clock: Clock, sent: list[bytes],
                   next_part: Any) -> None:
    """The merge written as its chunks come; the first is fetched before
    anything is written, so that a lost worker there still leaves the
    output untouched."""
    try:
        if not merge.done():
            merge.take(next_part(fetched, out, sent))
        clock.lap("workers")
        while True:
            merged = merge.merged()
            if merged:
                out.write(merged)
            del merged
            if merge.done():
                break
            merge.take(next_part(fetched, out, sent))
    finally:
        fetched.stop()
