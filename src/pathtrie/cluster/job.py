"""The client's side of a run: both rounds submitted, and the output
gathered and written."""

from bisect import bisect_right

from pathtrie.cluster.connection import all_here, connect, ship_modules
from pathtrie.cluster.failures import ClusterError, describe, fail
from pathtrie.cluster.first_round import cut_block, cut_range, pick_keys, pick_part
from pathtrie.cluster.keys import Router, prefixes
from pathtrie.cluster.placement import write_in_place
from pathtrie.cluster.planning import (choose_depth, file_size, opened_as, range_bounds,
                                       sample_lines, worker_path)
from pathtrie.cluster.shards import build_shard
from pathtrie.inputs import close_inputs, open_inputs

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, BinaryIO

    from pathtrie.output import Output

    Inputs = list[tuple[bytes, BinaryIO]]

SHARDS_PER_WORKER = 1      # each task costs the scheduler more than most shards' imbalance
RANGE = 1 << 20            # bytes of a named file a first-round task reads at least


def run_on_cluster(args: argparse.Namespace, out: Output, separator: bytes) -> None:
    inputs = open_inputs(args.files)
    try:
        client, cluster, workers = connect(args)
        try:
            ship_modules(client)
            local = cluster is not None or all_here(client)
            run(client, workers, local, args, inputs, out, separator)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    finally:
        close_inputs(inputs)


def run(client: Any, workers: int, local: bool, args: argparse.Namespace, inputs: Inputs,
        out: Output, separator: bytes) -> None:
    from distributed import wait

    mode = "count" if args.count else "sorted" if args.sorted else "plain"
    paths = [worker_path(stream, local) for _, stream in inputs]
    sample, streams = sample_lines(inputs, paths, separator)
    depth = choose_depth(sample, workers)
    shards = SHARDS_PER_WORKER * workers
    bounds = range_bounds(sample, depth, shards) if mode == "sorted" else None
    router = Router(depth, shards, bounds)

    cuts = []
    for (name, stream), path, blocks in zip(inputs, paths, streams):
        if path is not None:
            size = file_size(stream) or 0
            step = max(RANGE, -(-size // workers))
            cuts += [client.submit(cut_range, path, name, start, min(start + step, size),
                                   separator, router, pure=False)
                     for start in range(0, size, step)]
            continue
        for block in blocks or ():
            cuts.append(client.submit(cut_block, client.scatter(block), separator, router,
                                      pure=False))
    parts = [[client.submit(pick_part, cut, shard, pure=False) for cut in cuts]
             for shard in range(router.shards)]
    try:
        key_sets = client.gather([client.submit(pick_keys, cut, pure=False) for cut in cuts])
    except Exception as error:
        fail(error)

    every_short: set[bytes] = set()
    short_per_shard: list[set[bytes]] = [set() for _ in range(router.shards)]
    for keys, short_keys in key_sets:
        for key in keys:
            above = set(prefixes(key))
            every_short |= above
            if mode == "count":
                short_per_shard[router.shard(key)] |= above
        for key in short_keys:
            every_short.update(prefixes(key))

    handed: list[list[bytes]] = [[] for _ in range(router.shards)]
    if mode == "sorted":
        for prefix in every_short:
            handed[bisect_right(bounds or [], prefix)].append(prefix)
    built = [client.submit(build_shard, separator, depth, mode,
                           b"".join(prefix + separator for prefix in handed[shard]),
                           *parts[shard], pure=False)
             for shard in range(router.shards)]
    # Nothing is printed until every shard is built, so that a failure
    # prints nothing rather than part of the output.
    wait(built)  # type: ignore[no-untyped-call]
    for future in built:
        if future.status != "finished":
            try:
                future.result()
            except Exception as error:
                fail(error)

    if mode == "count":
        total = len(every_short) + sum(future.result() - len(short_per_shard[shard])
                                       for shard, future in enumerate(built))
        out.write(f"{total}\n".encode())
        return
    if mode == "plain" and every_short:
        out.write(separator.join(sorted(every_short)) + separator)
    target = opened_as(out.fd) if local else None
    if target is not None:
        write_in_place(client, built, target, out.fd)
        return
    for future in built:
        try:
            part = future.result()
        except Exception as error:
            raise ClusterError(b"the cluster failed after part of the output was printed, "
                               b"which is incomplete: " + describe(error)) from None
        out.write(part)
        future.release()
