"""The output written into its file by the workers that hold its parts."""

import os
from itertools import accumulate

from pathtrie.cluster.failures import ClusterError, describe
from pathtrie.errors import WriteError, reason

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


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
