"""The parts fetched by a thread of their own while the client writes:
each as soon as it is built, whichever of the next few that is (the
shards do not finish in order), and handed over in output order. A part
larger than a slice (one shard's whole listing, when a key is too large
to cut) is fetched a slice at a time, when its turn comes, so that what
the client holds stays bounded whatever one shard prints."""

import queue
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

POLL = 0.1                 # seconds between looks at whether the reader has gone
SLICE = 64 << 20           # bytes of a large part fetched at a time


def size_of(part: Any) -> int:
    return len(part)


def slice_of(part: Any, start: int, end: int) -> memoryview:
    """A view: Dask sends a view's memory as it is."""
    return memoryview(part)[start:end]


class Fetched:
    """The results of futures, in their order, fetched by a thread up to
    ahead of them before the one the reader waits for. A failure is handed
    over at once, ahead of the results before it, so that a run fails
    before it writes where it can. A reader that needs each result whole
    (the input order's chunks, bounded in size by their shard) has them
    fetched so, unsliced."""

    def __init__(self, futures: list[Any], ahead: int, sliced: bool = True) -> None:
        self.futures = futures
        self.ahead = max(1, ahead)
        self.sliced = sliced
        self.ready: queue.Queue[tuple[bool, Any]] = queue.Queue(maxsize=1)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.fetch, daemon=True, name="pathtrie-fetch")
        self.thread.start()

    def fetch(self) -> None:
        try:
            self.fetch_all()
        except BaseException as error:
            self.hand_over((False, error))

    def fetch_all(self) -> None:
        from distributed import wait
        held: dict[int, Any] = {}
        large: set[int] = set()  # built, and left on their worker to be sliced
        following = 0  # the index of the next part the reader gets
        while following < len(self.futures):
            if following in large:
                if not self.hand_over_slices(self.futures[following], held.pop(following)):
                    return
                following += 1
                continue
            if following in held:
                if not self.hand_over((True, held.pop(following))):
                    return
                following += 1
                continue
            window = [index for index in range(following, min(len(self.futures),
                                                              following + self.ahead))
                      if index not in held]
            done = [index for index in window if self.futures[index].done()]
            if not done:
                if self.stopped.is_set():
                    return
                try:
                    wait([self.futures[index] for index in window], timeout=POLL,
                         return_when="FIRST_COMPLETED")  # type: ignore[no-untyped-call]
                except TimeoutError:
                    pass
                continue
            for index in done:
                future = self.futures[index]
                size = (future.client.submit(size_of, future, pure=False).result()
                        if self.sliced else 0)
                if size > SLICE:
                    held[index] = size
                    large.add(index)
                    continue
                held[index] = future.result()
                # What the client holds, the worker may forget.
                future.release()
        self.hand_over((True, None))

    def hand_over_slices(self, future: Any, size: int) -> bool:
        """A large part, a slice at a time, each fetched once the reader
        has taken the one before."""
        client = future.client
        for start in range(0, size, SLICE):
            piece = client.submit(slice_of, future, start, min(size, start + SLICE), pure=False)
            if not self.hand_over((True, piece.result())):
                return False
            piece.release()
        future.release()
        return True

    def hand_over(self, item: tuple[bool, Any]) -> bool:
        """Whether the item went to the reader, which may have stopped."""
        while not self.stopped.is_set():
            try:
                self.ready.put(item, timeout=POLL)
                return True
            except queue.Full:
                continue
        return False

    def next(self) -> Any:
        """The next part or slice of one, None after the last, or the first
        failure raised here."""
        fetched, value = self.ready.get()
        if not fetched:
            raise value
        return value

    def stop(self) -> None:
        self.stopped.set()
