"""tools/unique-paths --workers: the same job shared out over a Dask cluster.

A trie lives in one process and is never moved, so the paths are divided
instead. Every path goes to a shard chosen by its first few components (its
key), so a node below that depth is held by one shard alone; the few short
prefixes that several shards share are printed once, by the client. The work
runs in two rounds of tasks: the first cuts the input into pieces by shard
(each task reading a byte range of a named file itself, or a block of a
stream that the client sends), the second builds one trie per shard from its
pieces and hands back its part of the output as one bytes object. The client
holds one shard's output at a time.

Default order: the short prefixes in byte order, then each shard's part in
its own trie's order. With --sorted the shards are ranges of keys in byte
order instead, and their parts follow each other in that order.
"""

import os
import zlib
from bisect import bisect_left, bisect_right
from itertools import accumulate, chain

import _pathtrie
from unique_paths_io import (CHUNK, InputError, WriteError, count, encoded, escape,
                             needs_escape, reason, unescape)

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any, BinaryIO, NoReturn

    from unique_paths_io import Output

    Inputs = list[tuple[bytes, BinaryIO]]

SHARDS_PER_WORKER = 1      # each task costs the scheduler more than most shards' imbalance
MAX_DEPTH = 6              # deeper keys would make most directories short prefixes
SAMPLE_WINDOWS = 32        # places in the named files looked at to choose the depth
SAMPLE_WINDOW = 1 << 15    # bytes looked at in each
PIECE = 64 << 20           # bytes of a stream sent to a first-round task at a time
RANGE = 1 << 20            # bytes of a named file a first-round task reads at least
CONNECT_TIMEOUT = "20s"


# No dashboard, and the scheduler's own web server on a port of its own:
# by default it asks for the dashboard's, and warns when another has it.
QUIET = {"dashboard_address": None,
         "scheduler_kwargs": {"dashboard": False, "dashboard_address": "127.0.0.1:0"}}


class ClusterError(Exception):
    """The cluster could not be had or failed; the message (bytes) says how."""


def head(line: bytes, depth: int) -> tuple[bytes, bool]:
    """The line's first depth components as the listing prints them (an
    absolute path's "/" counts as one), and whether it has more: only then
    does it have nodes below the key."""
    absolute = line[:1] == b"/"
    wanted = depth - absolute
    names = line.split(b"/", wanted + absolute)[absolute:]
    first, rest = names[:wanted], names[wanted] if len(names) > wanted else b""
    if b"" in first or b"." in first:
        # Empty and "." components are not stored: count only real names.
        names = [name for name in line.split(b"/") if name and name != b"."]
        first, more = names[:wanted], len(names) > wanted
    elif rest[:1] in (b"", b"/", b"."):
        more = any(name and name != b"." for name in rest.split(b"/"))
    else:
        more = True
    key = b"/".join(first)
    return (b"/" + key if absolute else key), more


def below(key: bytes) -> bytes:
    """What every path below the key starts with."""
    return key if key == b"/" else key + b"/"


def prefixes(key: bytes) -> Iterable[bytes]:
    """The key and the short prefixes above it."""
    if key.startswith(b"/"):
        yield b"/"
        start = 1
    else:
        start = 0
    while (cut := key.find(b"/", start + 1)) != -1:
        yield key[:cut]
        start = cut
    if key and key != b"/":
        yield key


class Router:
    """Which shard a key's paths go to: by a hash, or by ranges of keys in
    byte order when the parts must follow each other sorted."""

    def __init__(self, depth: int, shards: int, bounds: list[bytes] | None) -> None:
        self.depth = depth
        self.bounds = bounds
        self.shards = shards if bounds is None else len(bounds) + 1

    def shard(self, key: bytes) -> int:
        if self.bounds is None:
            # crc32, not hash(): every worker process must agree.
            return zlib.crc32(key) % self.shards
        return bisect_right(self.bounds, below(key))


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


def build_shard(separator: bytes, depth: int, mode: str, short: bytes,
                *parts: bytes) -> bytes | int:
    """The second round: one shard's trie, and its part of the output."""
    lines: list[bytes] = []
    for part in parts:
        lines += part.split(separator)[:-1]
    # Sorted runs, one from each first-round task: merged in one pass.
    lines.sort()
    escaped = any(needs_escape(part, separator) for part in parts)
    if escaped:
        lines = [escape(line) for line in lines]
    trie = _pathtrie.PathTrie()
    any(map(trie.insert, lines))  # insert gives None: any() runs it on every line
    del lines
    if mode == "count":
        return count(trie)
    listing = trie.get_all_unique_paths()
    # A node at depth d has d - 1 slashes in its path ("/" itself has one);
    # those at the key's depth or above are the client's to print.
    deep = [text for text in listing if text.count("/") >= depth]
    if depth == 1 and "/" in deep:
        deep.remove("/")
    if mode == "sorted":
        lines = [unescape(text.encode()) for text in deep] if escaped else \
                [text.encode() for text in deep]
        lines += short.split(separator)[:-1]
        lines.sort()
        return separator.join(lines) + separator if lines else b""
    return b"".join(encoded(deep, separator, escaped=escaped, ordered=False))


# The client's side.

def sample_lines(inputs: Inputs, paths: list[str | None],
                 separator: bytes) -> tuple[list[bytes], list[Iterator[bytes] | None]]:
    """Lines from across the files that workers read, and from the first
    block of each stream; a stream's blocks, that one first, are handed back
    to be sent."""
    sizes = [file_size(stream) if path else None for (_, stream), path in zip(inputs, paths)]
    total = sum(size for size in sizes if size is not None)
    lines: list[bytes] = []
    streams: list[Iterator[bytes] | None] = []
    spots = [(total * i) // SAMPLE_WINDOWS for i in range(SAMPLE_WINDOWS)] if total else []
    offsets = [0, *accumulate(size or 0 for size in sizes)]
    for index, ((name, stream), size) in enumerate(zip(inputs, sizes)):
        if size is None:
            blocks = stream_blocks(stream, name, separator)
            first = next(blocks, b"")
            lines += first.split(separator)[:-1]
            streams.append(chain([first] if first else [], blocks))
            continue
        streams.append(None)
        for spot in spots:
            if offsets[index] <= spot < offsets[index + 1]:
                try:
                    stream.seek(spot - offsets[index])
                    window = stream.read(SAMPLE_WINDOW)
                except OSError as error:
                    raise InputError(b"cannot read " + name + b": " + reason(error)) from None
                lines += window.split(separator)[1:-1]
    return lines, streams


def file_size(stream: BinaryIO) -> int | None:
    """The size of a regular file, which workers can read in ranges; None
    for a stream, which the client must read and send."""
    import stat
    try:
        info = os.fstat(stream.fileno())
    except OSError:
        return None
    if not (stat.S_ISREG(info.st_mode) and stream.seekable()):
        return None
    return info.st_size


def opened_as(fd: int) -> str | None:
    """The name under which another process on this machine can open the
    regular file behind a descriptor (standard input or output), if any."""
    import stat
    try:
        info = os.fstat(fd)
        path = os.readlink(f"/proc/self/fd/{fd}")
        found = os.stat(path)
    except OSError:
        return None
    same = (found.st_dev, found.st_ino) == (info.st_dev, info.st_ino)
    return path if same and stat.S_ISREG(info.st_mode) else None


def worker_path(stream: BinaryIO, local: bool) -> str | None:
    """Where workers open a named file (at the same path on every machine,
    for a cluster elsewhere) or, on this machine, the file behind standard
    input when it is one; None when the client must send what it reads."""
    import sys
    if sys.stdin is not None and stream is sys.stdin.buffer:
        # At its start: "{ read -r first; unique-paths ...; } < file" has read some.
        if not local or file_size(stream) is None or stream.tell() != 0:
            return None
        return opened_as(stream.fileno())
    return os.path.abspath(stream.name) if file_size(stream) is not None else None


def write_part(path: str, offset: int, data: bytes) -> int:
    """A shard's part of the output, written by the worker that holds it
    into the output file at its place."""
    fd = os.open(path, os.O_WRONLY)
    try:
        view = memoryview(data)
        while view:
            written = os.pwrite(fd, view, offset)
            view, offset = view[written:], offset + written
    finally:
        os.close(fd)
    return len(data)


def stream_blocks(stream: BinaryIO, name: bytes, separator: bytes) -> Iterator[bytes]:
    """Blocks of whole lines of about PIECE bytes."""
    from unique_paths_io import records
    gathered: list[bytes] = []
    size = 0
    for block in records(stream, name, separator):
        gathered.append(block)
        size += len(block)
        if size >= PIECE:
            yield b"".join(gathered)
            gathered, size = [], 0
    if gathered:
        yield b"".join(gathered)


def choose_depth(lines: list[bytes], workers: int) -> int:
    """The smallest depth at which no key holds more than a share of the
    sample that one worker could carry alone twice over."""
    limit = max(1, len(lines) // (2 * workers))
    depth = 1
    for depth in range(1, MAX_DEPTH + 1):
        counts: dict[bytes, int] = {}
        for line in lines:
            key, more = head(line, depth)
            if more:
                counts[key] = counts.get(key, 0) + 1
        if not counts or max(counts.values()) <= limit or len(counts) > len(lines) // 8:
            break
    return depth


def range_bounds(lines: list[bytes], depth: int, shards: int) -> list[bytes]:
    """Where shards of about equal size start, in the byte order of what
    their paths begin with."""
    starts = sorted(below(key) for key, more in (head(line, depth) for line in lines) if more)
    if not starts:
        return []
    bounds = {starts[(len(starts) * i) // shards] for i in range(1, shards)}
    return sorted(bounds)


def connect(args: argparse.Namespace) -> tuple[Any, Any, int]:
    """A client, the cluster it started (None for one given), and how many
    workers take part."""
    import logging
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise ClusterError(b"--workers needs dask[distributed]: "
                           + str(error).encode("utf-8", "backslashreplace")) from None
    try:
        if args.scheduler:
            client = Client(args.scheduler,  # type: ignore[no-untyped-call]
                            timeout=CONNECT_TIMEOUT)
            workers = args.workers or len(client.scheduler_info()["workers"])
            return client, None, max(1, workers)
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=args.workers, threads_per_worker=1, processes=True,
            silence_logs=logging.CRITICAL, **QUIET)
        return Client(cluster), cluster, args.workers  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as error:
        where = args.scheduler or "a local cluster"
        raise ClusterError(b"cannot reach the scheduler at " + where.encode() + b": "
                           + str(error).encode("utf-8", "backslashreplace")) from None


def ship_modules(client: Any) -> None:
    """The workers import these modules as the command does: a cluster
    elsewhere then needs only _pathtrie installed."""
    import importlib
    import sys
    try:
        for module in ("unique_paths_io", "unique_paths_cluster"):
            client.upload_file(sys.modules[module].__file__)
        # A worker that cannot import them (no _pathtrie) fails here, by
        # name, rather than on each task's arrival, which Dask only logs.
        client.run(importlib.import_module, "unique_paths_cluster")
    except Exception as error:
        fail(error)


def all_here(client: Any) -> bool:
    """Whether every worker of the cluster runs on this machine."""
    import ipaddress
    from urllib.parse import urlsplit
    hosts = {urlsplit(address).hostname for address in client.scheduler_info()["workers"]}
    try:
        return bool(hosts) and all(host is not None and ipaddress.ip_address(host).is_loopback
                                   for host in hosts)
    except ValueError:
        return False


def run_on_cluster(args: argparse.Namespace, open_inputs: Callable[[list[str]], Inputs],
                   close_inputs: Callable[[Inputs], None], out: Output,
                   separator: bytes) -> None:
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


def write_in_place(client: Any, built: list[Any], target: str, fd: int) -> None:
    """Each worker writes its shards' parts into the output file itself, at
    their places one after the other, instead of sending them to be written."""
    import fcntl
    from distributed import wait
    sizes = client.gather([client.submit(len, future, pure=False) for future in built])
    appending = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND
    start = os.fstat(fd).st_size if appending else os.lseek(fd, 0, os.SEEK_CUR)
    offsets = list(accumulate(sizes, initial=start))
    writes = [client.submit(write_part, target, offset, future, pure=False)
              for offset, future in zip(offsets, built)]
    wait(writes)  # type: ignore[no-untyped-call]
    for future in writes:
        try:
            future.result()
        except OSError as error:
            raise WriteError(reason(error)) from None
        except Exception as error:
            raise ClusterError(b"the cluster failed while writing the output, which is "
                               b"incomplete: " + describe(error)) from None
    # As if the client had written it all: what is written next follows.
    os.lseek(fd, offsets[-1], os.SEEK_SET)


def fail(error: BaseException) -> NoReturn:
    """A task's failure as the command's own error."""
    if type(error).__name__ == "InputError" and error.args and isinstance(error.args[0], bytes):
        raise InputError(error.args[0]) from None
    raise ClusterError(b"the cluster failed: " + describe(error)) from None


def describe(error: BaseException) -> bytes:
    text = str(error).strip().splitlines()
    return (type(error).__name__ + (": " + text[0] if text else "")).encode(
        "utf-8", "backslashreplace")
