"""The progress line on a terminal's standard error."""

import time

from pathtrie.messages import PROG

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TextIO

PROGRESS_AFTER = 2.0      # seconds of work before a progress line shows
PROGRESS_EVERY = 0.25     # seconds between its updates


class Progress:
    """A line on a terminal's stderr once the work takes a while."""

    def __init__(self, stream: TextIO | None) -> None:
        self.stream = stream if stream is not None and stream.isatty() else None
        self.shown = False
        self.started = self.last = time.monotonic()

    def update(self, message: str, *, now_or_never: bool = False) -> None:
        """now_or_never: shown whenever the run is slow enough, for a message
        that precedes a long step without updates of its own."""
        if self.stream is None:
            return
        now = time.monotonic()
        if now - self.started < PROGRESS_AFTER:
            return
        if now - self.last < PROGRESS_EVERY and not now_or_never:
            return
        self.last = now
        self.stream.write(f"\r{PROG}: {message}\x1b[K")
        self.stream.flush()
        self.shown = True

    def done(self) -> None:
        if self.stream is not None and self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False
