"""The client's side of a run: both rounds submitted, and the output
gathered and written."""

import contextlib
import os
import time
from bisect import bisect_right
from typing import NamedTuple

from pathtrie.cluster.connection import check_workers, close_local, connect
from pathtrie.cluster.failures import ClusterError, describe, fail
from pathtrie.cluster.fetching import Fetched
from pathtrie.cluster.first_round import cut_block, cut_range, pick_keys, pick_part, split_keys
from pathtrie.cluster.keys import Router
from pathtrie.cluster.planning import (NamedFile, choose_depth, named_file, range_bounds,
                                       sample_lines, shards_per_worker)
from pathtrie.cluster import shards as shard_builds
from pathtrie.cluster.shards import Spread, build_shard
from pathtrie.errors import InputError, WriteError
from pathtrie.inputs import close_inputs, open_inputs
from pathtrie.messages import INCOMPLETE, complain

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Iterator
    from typing import Any, BinaryIO, NoReturn

    from pathtrie.cluster.shards import Job
    from pathtrie.output import Output

    Inputs = list[tuple[bytes, BinaryIO]]

AHEAD = 256 << 20          # bytes of output fetched ahead of the writes, about
RANGE = 1 << 20            # bytes of a named file a first-round task reads at least
SENDING = 2                # blocks of a stream on their way to workers at once
INTERRUPTED = {"SIGINT": 130, "SIGTERM": 143}


class Terminated(BaseException):
    """SIGTERM, raised where the client is, so that it ends as on Ctrl-C."""


def run_on_cluster(args: argparse.Namespace, out: Output, separator: bytes,
                   phases: dict[str, float] | None = None) -> None:
    """The whole job on a cluster; phases, when given, gets the seconds
    each part of it took. Whatever fails, in Dask or here, ends in the
    command's one line."""
    import signal
    inputs = open_inputs(args.files)
    signal.signal(signal.SIGTERM, terminate)
    try:
        whole_job(args, inputs, out, separator, Clock(phases))
    except (KeyboardInterrupt, Terminated) as stop:
        end_now(out, stop)
    except (ClusterError, InputError, WriteError, MemoryError):
        raise
    except Exception as error:
        raise ClusterError(b"the cluster failed" + (INCOMPLETE if out.written else b"")
                           + b": " + describe(error)) from None
    finally:
        close_inputs(inputs)


def whole_job(args: argparse.Namespace, inputs: Inputs, out: Output, separator: bytes,
              clock: Clock) -> None:
    files = [named_file(stream) for _, stream in inputs]
    client, cluster, workers, planned = started(args, inputs, files, separator)
    try:
        check_workers(client)
        if planned is None:
            planned = plan(args, inputs, files, workers, separator)
        clock.lap("start")
        run(client, planned, inputs, out, clock)
    except (KeyboardInterrupt, Terminated) as stop:
        # Before the cluster is closed, which would take seconds.
        end_now(out, stop)
    finally:
        client.close()
        if cluster is not None:
            close_local(cluster)
        clock.lap("closing")


def started(args: argparse.Namespace, inputs: Inputs, files: list[NamedFile | None],
            separator: bytes) -> tuple[Any, Any, int, Plan | None]:
    """The cluster and how many workers take part, and the plan when it
    could be made meanwhile: a local cluster starts on a thread of its own
    while named files are sampled (its workers take a second or two to come
    up, the sample a fifth of that). A stream is sampled only once the
    cluster is up, so that a cluster that cannot start leaves it unread."""
    if args.scheduler is not None or None in files:
        return (*connect(args), None)
    from concurrent.futures import ThreadPoolExecutor
    # Not waited for on Ctrl-C, which ends the process and its workers.
    pool = ThreadPoolExecutor(1, thread_name_prefix="pathtrie-start")
    starting = pool.submit(connect, args)
    pool.shutdown(wait=False)
    try:
        planned = plan(args, inputs, files, args.workers, separator)
    except Exception:
        with contextlib.suppress(Exception):
            client, cluster, _ = starting.result()
            client.close()
            close_local(cluster)
        raise
    return (*starting.result(), planned)


def terminate(signum: int, frame: object) -> None:
    raise Terminated


def end_now(out: Output, stop: BaseException) -> NoReturn:
    """Ends the process at once, with the status of the signal that stopped
    it: its own cluster's workers with it, by their ids, and none of the
    cluster's threads waited for, which could take seconds to see that the
    client has gone."""
    import signal
    status = INTERRUPTED["SIGTERM" if isinstance(stop, Terminated) else "SIGINT"]
    if out.written:
        complain(b"interrupted" + INCOMPLETE)
    for child in own_children():
        try:
            os.kill(child, signal.SIGKILL)
        except OSError:
            pass
    os._exit(status)


def own_children() -> list[int]:
    """The processes this one started: a local cluster's workers, and the
    helper processes of multiprocessing."""
    children: list[int] = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as listed:
                children += map(int, listed.read().split())
        except OSError:
            pass
    return children


class Clock:
    def __init__(self, phases: dict[str, float] | None) -> None:
        self.phases = phases
        self.last = time.perf_counter()

    def lap(self, phase: str) -> None:
        if self.phases is not None:
            now = time.perf_counter()
            self.phases[phase] = now - self.last
            self.last = now


class Plan(NamedTuple):
    """Where each input is read and how its paths are cut into shards."""
    mode: Job
    files: list[NamedFile | None]
    streams: list[Iterator[bytes] | None]
    workers: int
    depth: int
    router: Router
    separator: bytes
    spread: Spread


def plan(args: argparse.Namespace, inputs: Inputs, files: list[NamedFile | None],
         workers: int, separator: bytes) -> Plan:
    from pathtrie.native_road import job_of
    mode: Job = job_of(args)
    sample, streams, size = sample_lines(inputs, files, separator)
    depth = choose_depth(sample, workers)
    # A cluster's own workers were given their share of the CPUs (at most
    # -j); another's keep the threads they were started with, -j a ceiling
    # on the shards each builds at once and on their threads.
    ceiling = args.jobs if args.scheduler is not None else None
    per_worker = shards_per_worker(size, workers, ceiling)
    shards = workers * per_worker
    # At depth 0 all of it is one key's, a shard's, in any order.
    bounds = (range_bounds(sample, depth, shards) if depth else []) if mode == "sorted" else None
    router = Router(depth, shards, bounds, args.max_depth, args.dirs)
    spread = Spread(ceiling, per_worker, shard_builds.THREADING_FROM)
    return Plan(mode, files, streams, workers, depth, router, separator, spread)


def run(client: Any, planned: Plan, inputs: Inputs, out: Output, clock: Clock) -> None:
    if planned.mode == "input":
        from pathtrie.cluster.in_order import run_in_order
        run_in_order(client, planned, inputs, out, clock)
        return
    mode, depth, router, separator = planned.mode, planned.depth, planned.router, planned.separator
    cuts, size, sent = first_round(client, planned, inputs, cut_range, cut_block)
    parts, key_sets = parts_and_picked(client, cuts, router.shards, pick_keys, sent)

    # The nodes at the keys' depth or above: the client's to print, since
    # each shard leaves them out.
    every_short = (short_directories if router.directories else short_prefixes)(
        key_sets, separator)
    clock.lap("first round")

    handed: list[list[bytes]] = [[] for _ in range(router.shards)]
    if mode == "sorted":
        for prefix in sorted(every_short):
            handed[bisect_right(router.bounds or [], prefix)].append(prefix)
    built = [client.submit(build_shard, separator, depth, mode, router.directories,
                           b"".join(prefix + separator for prefix in handed[shard]),
                           planned.spread, *parts[shard], pure=False)
             for shard in range(router.shards)]
    if mode == "count":
        try:
            total = len(every_short) + sum(client.gather(built))
        except Exception as error:
            fail(error, sent)
        clock.lap("workers")
        out.write(f"{total}\n".encode())
        clock.lap("writing")
        return
    ahead = max(1, AHEAD * router.shards // max(1, size))
    write_parts(out, Fetched(built, ahead), separator.join(sorted(every_short))
                + separator if mode in ("input", "listing") and every_short else b"", clock, sent)
    clock.lap("writing")


def first_round(client: Any, planned: Plan, inputs: Inputs, for_range: Callable[..., Any],
                for_block: Callable[..., Any], placed: bool = False
                ) -> tuple[list[Any], int, list[bytes]]:
    """The first round's tasks, in input order: ranges of the named files,
    blocks of the streams as they are sent; each told its place among them
    when placed. With the size of all of the input, where the plan knew
    only a stream's first block, and the names of the streams sent."""
    files, streams, workers, router, separator = (planned.files, planned.streams,
                                                  planned.workers, planned.router,
                                                  planned.separator)
    sent = [name for (name, _), file in zip(inputs, files) if file is None]
    cuts: list[Any] = []
    size = sum(file.size for file in files if file is not None)

    def place() -> tuple[int, ...]:
        return (len(cuts),) if placed else ()
    for (name, _), file, blocks in zip(inputs, files, streams):
        if file is not None:
            step = max(RANGE, -(-file.size // workers))
            for start in range(0, file.size, step):
                cuts.append(client.submit(for_range, file, name, start,
                                          min(start + step, file.size), separator, router,
                                          *place(), pure=False))
            continue
        for sent_block, length in sent_ahead(client, blocks or iter(())):
            size += length
            cuts.append(client.submit(for_block, sent_block, separator, router, *place(),
                                      pure=False))
    return cuts, size, sent


def parts_and_picked(client: Any, cuts: list[Any], shards: int, pick: Any,
                     sent: list[bytes]) -> tuple[list[list[Any]], list[Any]]:
    """Each shard's parts of the first round's tasks, left on the workers,
    and what pick takes from every task, gathered here."""
    parts = [[client.submit(pick_part, cut, shard, pure=False) for cut in cuts]
             for shard in range(shards)]
    try:
        picked = client.gather([client.submit(pick, cut, pure=False) for cut in cuts])
    except Exception as error:
        fail(error, sent)
    return parts, picked


def sent_ahead(client: Any, blocks: Iterator[bytes]) -> Iterator[tuple[Any, int]]:
    """The stream's blocks as sent to workers, in order, with their
    sizes: the next block is read while those before it are still on
    their way, SENDING at most."""
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(SENDING, thread_name_prefix="pathtrie-send") as senders:
        on_the_way: deque[tuple[Any, int]] = deque()
        for block in blocks:
            if len(on_the_way) == SENDING:
                sending, length = on_the_way.popleft()
                yield sending.result(), length
            on_the_way.append((senders.submit(sent_to_a_worker, client, block), len(block)))
            del block
        while on_the_way:
            sending, length = on_the_way.popleft()
            yield sending.result(), length


def sent_to_a_worker(client: Any, block: bytes) -> Any:
    """A block of a stream sent straight to a worker, the next in turn:
    through the scheduler it would be copied twice more, and its key
    need not be a digest of its bytes, which costs a second a GiB."""
    return client.scatter(block, direct=True, hash=False)


def short_prefixes(key_sets: list[tuple[bytes, bytes]], separator: bytes) -> set[bytes]:
    """Every key of the first round's tasks and every prefix above one. A
    key comes from several tasks, and most keys share what is above them,
    so each is taken once and its prefixes only up to one already there."""
    keys: set[bytes] = set()
    for joined_keys, short_keys in key_sets:
        keys.update(split_keys(joined_keys, separator), split_keys(short_keys, separator))
    # The top, the one key at depth 0, is no node.
    keys.discard(b"")
    found: set[bytes] = set()
    for key in keys:
        while key not in found:
            found.add(key)
            key = parent(key)
    return found


def short_directories(key_sets: list[tuple[bytes, bytes]], separator: bytes) -> set[bytes]:
    """The directories among short_prefixes: the keys with paths below
    them (or named by a line ending in "/"), and every prefix above a key."""
    directories: set[bytes] = set()
    above: set[bytes] = set()
    for joined_keys, short_keys in key_sets:
        directories.update(split_keys(joined_keys, separator))
        above.update(split_keys(short_keys, separator))
    above.update(directories)
    for key in above:
        up = parent(key)
        while up != key and up not in directories:
            directories.add(up)
            key, up = up, parent(up)
    return directories


def parent(key: bytes) -> bytes:
    """The prefix just above a key ("/" above "/a"), or the key itself at
    the top, which is then already found."""
    cut = key.rfind(b"/")
    if cut > 0:
        return key[:cut]
    return b"/" if cut == 0 and key != b"/" else key


def write_parts(out: Output, fetched: Fetched, first: bytes, clock: Clock,
                sent: list[bytes]) -> None:
    """The parts, fetched in order as soon as each is built, while later
    ones still build, and written here, in order, to the descriptor the
    command was given: the user's, written by no one else. The first part
    (or its first slice) is fetched before anything is written, so that a
    lost worker or a failed shard there still leaves the output untouched;
    a failure after that says that the output is incomplete."""
    try:
        piece = next_part(fetched, out, sent)
        clock.lap("workers")
        out.write(first)
        while piece is not None:
            out.write(piece)
            del piece
            piece = next_part(fetched, out, sent)
    finally:
        fetched.stop()


def next_part(fetched: Fetched, out: Output, sent: list[bytes]) -> Any:
    try:
        return fetched.next()
    except Exception as error:
        fail(error, sent, b" while the output was written" + INCOMPLETE if out.written else b"")
