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
from pathtrie.cluster.shards import build_shard
from pathtrie.errors import InputError, WriteError
from pathtrie.inputs import close_inputs, open_inputs
from pathtrie.messages import INCOMPLETE, complain, keep_for_messages

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Iterator
    from typing import Any, BinaryIO, NoReturn

    from pathtrie.cluster.shards import Job
    from pathtrie.output import Output

    Inputs = list[tuple[bytes, BinaryIO]]

AHEAD = 256 << 20          # bytes of output fetched ahead of the writes, about
RANGE = 1 << 20            # bytes of a named file a first-round task reads at least
INTERRUPTED = {"SIGINT": 130, "SIGTERM": 143}


class Terminated(BaseException):
    """SIGTERM, raised where the client is, so that it ends as on Ctrl-C."""


def run_on_cluster(args: argparse.Namespace, out: Output, separator: bytes,
                   phases: dict[str, float] | None = None) -> None:
    """The whole job on a cluster; phases, when given, gets the seconds
    each part of it took."""
    import signal
    inputs = open_inputs(args.files)
    keep_for_messages()
    signal.signal(signal.SIGTERM, terminate)
    try:
        clock = Clock(phases)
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
        except (ClusterError, InputError, WriteError, MemoryError):
            raise
        except Exception as error:
            # Standard error is no longer where a traceback would show.
            raise ClusterError(b"the cluster failed" + (INCOMPLETE if out.written else b"")
                               + b": " + describe(error)) from None
        finally:
            client.close()
            if cluster is not None:
                close_local(cluster)
            clock.lap("closing")
    except (KeyboardInterrupt, Terminated) as stop:
        end_now(out, stop)
    finally:
        close_inputs(inputs)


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


def plan(args: argparse.Namespace, inputs: Inputs, files: list[NamedFile | None],
         workers: int, separator: bytes) -> Plan:
    from pathtrie.native_road import job_of
    mode: Job = job_of(args)
    sample, streams, size = sample_lines(inputs, files, separator)
    depth = choose_depth(sample, workers)
    shards = workers * shards_per_worker(size, workers)
    bounds = range_bounds(sample, depth, shards) if mode == "sorted" else None
    router = Router(depth, shards, bounds, args.max_depth, args.dirs)
    return Plan(mode, files, streams, workers, depth, router, separator)


def run(client: Any, planned: Plan, inputs: Inputs, out: Output, clock: Clock) -> None:
    mode, files, streams, workers, depth, router, separator = planned
    cuts = []
    # All of the input, where the plan knew only a stream's first block.
    size = sum(file.size for file in files if file is not None)
    for (name, _), file, blocks in zip(inputs, files, streams):
        if file is not None:
            step = max(RANGE, -(-file.size // workers))
            cuts += [client.submit(cut_range, file, name, start, min(start + step, file.size),
                                   separator, router, pure=False)
                     for start in range(0, file.size, step)]
            continue
        for block in blocks or ():
            size += len(block)
            cuts.append(client.submit(cut_block, client.scatter(block), separator, router,
                                      pure=False))
    parts = [[client.submit(pick_part, cut, shard, pure=False) for cut in cuts]
             for shard in range(router.shards)]
    try:
        key_sets = client.gather([client.submit(pick_keys, cut, pure=False) for cut in cuts])
    except Exception as error:
        fail(error)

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
                           *parts[shard], pure=False)
             for shard in range(router.shards)]
    if mode == "count":
        try:
            total = len(every_short) + sum(client.gather(built))
        except Exception as error:
            fail(error)
        clock.lap("workers")
        out.write(f"{total}\n".encode())
        clock.lap("writing")
        return
    ahead = max(1, AHEAD * router.shards // max(1, size))
    write_parts(out, Fetched(built, ahead), len(built), separator.join(sorted(every_short))
                + separator if mode in ("input", "listing") and every_short else b"", clock)
    clock.lap("writing")


def short_prefixes(key_sets: list[tuple[bytes, bytes]], separator: bytes) -> set[bytes]:
    """Every key of the first round's tasks and every prefix above one. A
    key comes from several tasks, and most keys share what is above them,
    so each is taken once and its prefixes only up to one already there."""
    keys: set[bytes] = set()
    for joined_keys, short_keys in key_sets:
        keys.update(split_keys(joined_keys, separator), split_keys(short_keys, separator))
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


def write_parts(out: Output, fetched: Fetched, parts: int, first: bytes, clock: Clock) -> None:
    """The parts, fetched in order as soon as each is built, while later
    ones still build, and written here, in order, to the descriptor the
    command was given: the user's, written by no one else. The first part
    is fetched before anything is written, so that a lost worker or a
    failed shard there still leaves the output untouched; a failure after
    that says that the output is incomplete."""
    try:
        for index in range(parts):
            part = next_part(fetched, out)
            if index == 0:
                clock.lap("workers")
                out.write(first)
            out.write(part)
            del part
    finally:
        fetched.stop()


def next_part(fetched: Fetched, out: Output) -> Any:
    try:
        return fetched.next()
    except Exception as error:
        if not out.written:
            fail(error)
        raise ClusterError(b"the cluster failed while the output was written" + INCOMPLETE
                           + b": " + describe(error)) from None
