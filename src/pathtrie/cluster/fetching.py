"""The parts' slices fetched in output order by a thread of their own, a
few ahead of the client's writes: the next one crosses the wire while this
one is written, and a slice is fetched as soon as it is built, while later
shards are still building."""

import queue
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

AHEAD = 3                  # slices fetched and not yet written, at most
POLL = 0.1                 # seconds between looks at whether the reader has gone


class Fetched:
    """The results of futures, in their order, fetched ahead by a thread."""

    def __init__(self, futures: list[Any], ahead: int = AHEAD) -> None:
        self.ready: queue.Queue[tuple[bool, Any]] = queue.Queue(maxsize=ahead)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.fetch, args=(futures,), daemon=True,
                                       name="pathtrie-fetch")
        self.thread.start()

    def fetch(self, futures: list[Any]) -> None:
        for future in futures:
            try:
                item: tuple[bool, Any] = (True, future.result())
            except BaseException as error:
                item = (False, error)
            # What the client holds, the worker may forget.
            future.release()
            if not self.hand_over(item) or not item[0]:
                return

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
        """The next result, or its future's exception raised here."""
        fetched, value = self.ready.get()
        if not fetched:
            raise value
        return value

    def stop(self) -> None:
        self.stopped.set()
